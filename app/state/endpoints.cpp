#include "app/state/endpoints.hpp"

#include "app/state/server_calls.hpp"
#include "contracts/ids.hpp"

namespace tarnelo::app {

void EndpointRegistry::put_device_endpoint(DeviceEndpoint endpoint) {
  std::unique_lock l(device_m_);
  std::string id = endpoint.id;
  devices_.insert_or_assign(std::move(id), std::move(endpoint));
}

void EndpointRegistry::remove_device_endpoint(const std::string& id) {
  std::unique_lock l(device_m_);
  devices_.erase(id);
}

void EndpointRegistry::put_server_endpoint(const Ulid& server, ServerEndpoint endpoint) {
  std::unique_lock l(server_m_);
  servers_.insert_or_assign(server, std::move(endpoint));
}

std::optional<DeviceEndpoint> EndpointRegistry::device_endpoint(const std::string& id) const {
  std::shared_lock l(device_m_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::optional<ServerEndpoint> EndpointRegistry::server_endpoint(const Ulid& server) const {
  std::shared_lock l(server_m_);
  auto it = servers_.find(server);
  if (it == servers_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, DeviceEndpoint> EndpointRegistry::device_endpoints() const {
  std::shared_lock l(device_m_);
  return devices_;
}

std::map<Ulid, ServerEndpoint> EndpointRegistry::server_endpoints() const {
  std::shared_lock l(server_m_);
  return servers_;
}

ShellResult<DeviceEndpoint> check_device_provider(const DeviceProvider& p) {
  if (!contracts::check_name_id(p.id)) return contracts::unexpected(contracts::bad_request_error("invalid provider id: " + p.id));
  DeviceEndpoint e;
  e.id = p.id;
  e.embedding = p.kind == "embedding";
  if (p.adapter == "openai")
    e.adapter = Adapter::OpenAi;
  else if (p.adapter == "anthropic")
    e.adapter = Adapter::Anthropic;
  else
    return contracts::unexpected(contracts::bad_request_error("a device provider is openai or anthropic, not " + p.adapter));
  e.default_model = p.default_model;
  e.base_url = p.base_url;
  if (p.has_key) e.key_name = "provider:" + p.id;
  e.headers = p.headers;
  e.options = p.options;
  return e;
}

void register_server_endpoint(AppState& state, const Ulid& server, const std::string& url, const std::string& token,
                              std::map<std::string, std::string> headers) {
  ServerEndpoint e{api_base(*state.api_bases, url), token, ModelLimits{}, std::move(headers)};
  state.agent_endpoints->put_server_endpoint(server, std::move(e));
}

void refresh_agent_endpoints(AppState& state) {
  for (const auto& s : registry_snapshot(state).servers) {
    auto token = keychain_get(state.keychain, "token:" + trim_trailing_slashes(s.url));
    if (!token || !*token) continue;
    register_server_endpoint(state, s.server_id, s.url, **token);
  }
}

std::optional<std::string> summary_vault_name(const nlohmann::json& summary) {
  if (!summary.is_object()) return std::nullopt;
  auto it = summary.find("name");
  if (it == summary.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> vault_name(const AppState& state, const Ulid& vault) {
  for (const auto& r : vault_records(state))
    if (r.id == vault) return summary_vault_name(r.summary);
  return std::nullopt;
}

std::optional<std::string> vault_name(const std::weak_ptr<AppState>& weak, const Ulid& vault) {
  auto state = weak.lock();
  if (!state) return std::nullopt;
  return vault_name(*state, vault);
}

}  // namespace tarnelo::app
