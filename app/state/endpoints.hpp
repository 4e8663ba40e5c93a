// The assistant's model endpoints: one per model provider configured on this
// device (called directly with its own key) and one per server account
// (reached through that server's model proxy with the account's token).
#pragma once

#include "app/state/app_state.hpp"

#include <shared_mutex>

namespace tarnelo::app {

enum class Adapter : std::uint8_t { OpenAi, Anthropic };

struct DeviceEndpoint {
  std::string id;
  Adapter adapter = Adapter::OpenAi;
  bool embedding = false;
  std::string default_model;
  std::optional<std::string> base_url;
  std::optional<std::string> key_name;  // "provider:{id}" when the key is in the secret store
  std::optional<std::map<std::string, std::string>> headers;
  std::map<std::string, nlohmann::json> options;
};

struct ModelLimits {
  std::uint32_t token_limit = 128000;
  bool tools = true;
  bool streaming = true;
  bool images = true;
};

struct ServerEndpoint {
  std::string base;
  std::string token;
  ModelLimits limits;
  std::map<std::string, std::string> headers;
};

// Device endpoints by provider id, server endpoints by server id; at most one
// entry per key, the last registration wins. Thread-safe.
class EndpointRegistry {
 public:
  void put_device_endpoint(DeviceEndpoint endpoint);
  void remove_device_endpoint(const std::string& id);
  void put_server_endpoint(const Ulid& server, ServerEndpoint endpoint);
  std::optional<DeviceEndpoint> device_endpoint(const std::string& id) const;
  std::optional<ServerEndpoint> server_endpoint(const Ulid& server) const;
  std::map<std::string, DeviceEndpoint> device_endpoints() const;
  std::map<Ulid, ServerEndpoint> server_endpoints() const;

 private:
  mutable std::shared_mutex device_m_, server_m_;
  std::map<std::string, DeviceEndpoint> devices_;
  std::map<Ulid, ServerEndpoint> servers_;
};

// bad_request "invalid provider id: {id}" or "a device provider is openai or anthropic, not {adapter}".
ShellResult<DeviceEndpoint> check_device_provider(const DeviceProvider& provider);
void register_server_endpoint(AppState& state, const Ulid& server, const std::string& url, const std::string& token,
                              std::map<std::string, std::string> headers = {});
// Registers a server endpoint for every account whose token is in the store.
void refresh_agent_endpoints(AppState& state);

// The display name of a vault as its server described it ("name" of the
// summary); nullopt when the summary has none or the vault is not known.
std::optional<std::string> summary_vault_name(const nlohmann::json& summary);
std::optional<std::string> vault_name(const AppState& state, const Ulid& vault);
std::optional<std::string> vault_name(const std::weak_ptr<AppState>& state, const Ulid& vault);

}  // namespace tarnelo::app
