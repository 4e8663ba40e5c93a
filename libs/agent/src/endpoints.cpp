#include "agent/endpoints.hpp"

#include "agent/providers/anthropic.hpp"
#include "agent/providers/openai.hpp"
#include "agent/providers/proxy.hpp"
#include "base/try.hpp"

namespace tarnelo::agent {

namespace {

ProviderError unsupported(const DeviceEndpoint& c, std::string message) {
  return ProviderError::unsupported(c.id, std::move(message));
}

}  // namespace

void EndpointRegistry::put_device_endpoint(DeviceEndpoint endpoint) {
  std::unique_lock l(device_m_);
  std::string id = endpoint.id;
  devices_.insert_or_assign(std::move(id), std::move(endpoint));
}

void EndpointRegistry::set_form_keeper(FormKeeper keeper) {
  std::unique_lock l(device_m_);
  form_keeper_ = std::move(keeper);
}

FormKeeper EndpointRegistry::form_keeper() const {
  std::shared_lock l(device_m_);
  return form_keeper_;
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

tl::expected<std::pair<DeviceEndpoint, std::optional<std::string>>, AgentError> EndpointRegistry::device_with_key(
    const std::string& id) {
  auto config = device_endpoint(id);  // copied under the lock, used without it
  if (!config) return tl::unexpected(AgentError::text(AgentErrorKind::UnknownProvider, id));
  std::optional<std::string> key;
  if (config->key_name && secrets_) {
    auto got = secrets_->get(*config->key_name);
    TARNELO_TRY(got);
    key = std::move(*got);
  }
  return std::pair{std::move(*config), std::move(key)};
}

tl::expected<std::shared_ptr<const ModelClient>, AgentError> EndpointRegistry::open_endpoint(
    const RunEndpoint& endpoint) {
  if (endpoint.kind != RunEndpoint::Kind::Device) return build_proxy_provider(*this, endpoint.server, endpoint.provider);
  auto found = device_with_key(endpoint.provider);
  TARNELO_TRY(found);
  return build_provider(found->first, http_, std::move(found->second), form_keeper());
}

std::optional<std::string> EndpointRegistry::default_model(const RunEndpoint& endpoint) {
  if (endpoint.kind == RunEndpoint::Kind::Device) {
    std::shared_lock l(device_m_);
    auto it = devices_.find(endpoint.provider);
    if (it == devices_.end()) return std::nullopt;
    return it->second.default_model;
  }
  std::shared_lock l(server_m_);
  auto it = servers_.find(endpoint.server);
  if (it == servers_.end()) return std::nullopt;
  auto m = it->second.default_models.find(endpoint.provider);
  if (m == it->second.default_models.end()) return std::nullopt;
  return m->second;
}

tl::expected<OpenedEndpoint, AgentError> EndpointRegistry::open(const RunEndpoint& endpoint,
                                                                const Principal& principal) {
  if (!principal_name(principal)) return tl::unexpected(AgentError::no_principal());
  if (endpoint.kind != RunEndpoint::Kind::Device) {
    auto client = build_proxy_provider(*this, endpoint.server, endpoint.provider);
    TARNELO_TRY(client);
    return OpenedEndpoint{std::move(*client)};
  }
  auto found = device_with_key(endpoint.provider);
  TARNELO_TRY(found);
  if (found->first.kind == ProviderKind::ClaudeCode)
    return tl::unexpected(AgentError::provider(unsupported(found->first, "claude-code runs on Unix servers only")));
  auto client = build_provider(found->first, http_, std::move(found->second), form_keeper());
  TARNELO_TRY(client);
  return OpenedEndpoint{std::move(*client)};
}

std::string base_address(const DeviceEndpoint& config, std::string_view fallback) {
  std::string base = config.base_url ? *config.base_url : std::string(fallback);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

tl::expected<std::shared_ptr<const ModelClient>, AgentError> build_provider(
    const DeviceEndpoint& config, std::shared_ptr<const platform::http::Client> http, std::optional<std::string> key,
    FormKeeper keeper) {
  if (config.embedding) return tl::unexpected(AgentError::provider(unsupported(config, "embedding providers are phase 2")));
  const auto headers = config.headers.value_or(std::map<std::string, std::string>{});
  switch (config.kind) {
    case ProviderKind::OpenAi: {
      FormMemory forms{config.request_forms, {}};
      if (keeper)
        forms.learned = [keeper = std::move(keeper), id = config.id](const std::string& model, RequestForm form) {
          keeper(id, model, form);
        };
      // The client reads the switch from the headers and never sends it.
      return std::make_shared<const OpenAiClient>(config.id, base_address(config, kDefaultOpenAiBase), std::move(key),
                                                  ModelCaps{128000, true, true}, std::move(http), headers,
                                                  std::move(forms));
    }
    case ProviderKind::Anthropic:
      return std::make_shared<const AnthropicClient>(config.id, base_address(config, kDefaultAnthropicBase),
                                                     std::move(key), ModelCaps{200000, true, true}, std::move(http),
                                                     headers);
    case ProviderKind::Exec:
      return tl::unexpected(AgentError::provider(unsupported(config, "exec providers run on servers only")));
    case ProviderKind::Builtin:
      return tl::unexpected(AgentError::provider(unsupported(config, "builtin is an embedding adapter")));
    case ProviderKind::ClaudeCode:
      return tl::unexpected(
          AgentError::provider(unsupported(config, "claude-code runs chats and jobs on its server only")));
  }
  return tl::unexpected(AgentError::provider(unsupported(config, "unknown kind")));
}

tl::expected<std::shared_ptr<const ModelClient>, AgentError> build_proxy_provider(const EndpointRegistry& registry,
                                                                                  const Ulid& server,
                                                                                  const std::string& provider) {
  auto entry = registry.server_endpoint(server);
  if (!entry) return tl::unexpected(AgentError::text(AgentErrorKind::UnknownServer, server.str()));
  // The client joins the base and the id itself, the id as one encoded segment.
  return std::make_shared<const ProxyClient>(entry->base, provider, entry->token, entry->caps, registry.http());
}

}  // namespace tarnelo::agent
