// The assistant's model endpoints: one per model provider configured on this
// device (called directly with its own key) and one per server account
// (reached through that server's model proxy with the account's token).
#pragma once

#include <functional>

#include "agent/endpoints.hpp"
#include "app/state/app_state.hpp"

namespace tarnelo::app {

using agent::DeviceEndpoint;
using agent::EndpointRegistry;
using agent::ServerEndpoint;

// The runtime's key store over the keychain: a keychain failure is the
// agent error "key store: {text}".
class KeychainSecretSource final : public agent::SecretSource {
 public:
  explicit KeychainSecretSource(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}
  tl::expected<std::optional<std::string>, agent::AgentError> get(const std::string& name) override;
  tl::expected<void, agent::AgentError> set(const std::string& name, const std::string& value) override;
  tl::expected<void, agent::AgentError> remove(const std::string& name) override;

 private:
  std::shared_ptr<Keychain> keychain_;
};

// bad_request "invalid provider id: {id}" or "a device provider is openai or anthropic, not {adapter}".
ShellResult<DeviceEndpoint> check_device_provider(const DeviceProvider& provider);
// The request forms device providers' models took after a refusal, kept in
// prefs.json beside the providers: the top-level member "requestForms",
// {provider id: {model: [words]}}, the words "max_completion_tokens" (sent
// for "max_tokens") and "no_temperature".
inline constexpr std::string_view kRequestFormsKey = "requestForms";
inline constexpr std::string_view kFormCompletionTokens = "max_completion_tokens";
inline constexpr std::string_view kFormNoTemperature = "no_temperature";
inline constexpr std::size_t kKeptFormsPerProvider = 32;
std::map<std::string, agent::RequestForm> kept_request_forms(const Prefs& prefs, const std::string& id);
// A provider saved anew or removed learns again.
void forget_request_forms(Prefs& prefs, const std::string& id);
// What a device client learns of its model's request form is kept in
// prefs.json (the common form: the model's entry goes), and its endpoint
// registered anew with it.
void keep_request_forms(AppState& state);
void register_server_endpoint(AppState& state, const Ulid& server, const std::string& url, const std::string& token,
                              std::map<std::string, std::string> headers = {},
                              std::map<std::string, std::string> default_models = {});
// Registers a server endpoint for every account whose token is in the store.
void refresh_agent_endpoints(AppState& state);

// The display name of a vault as its server described it ("name" of the
// summary); nullopt when the summary has none or the vault is not known.
std::optional<std::string> summary_vault_name(const nlohmann::json& summary);
std::optional<std::string> vault_name(const AppState& state, const Ulid& vault);
std::optional<std::string> vault_name(const std::weak_ptr<AppState>& state, const Ulid& vault);

// What a copy's server session calls after it renewed its device token
// (server URL, new token): refresh_server_endpoint on a thread of its own.
// Holds the state weakly; does nothing once the state is gone.
std::function<void(const std::string&, const std::string&)> make_token_callback(AppState& state);
// Registers the agent endpoint of the server stored under `url` (trailing
// '/' cut) again with the new token; nothing for an unknown URL.
void refresh_server_endpoint(AppState& state, const std::string& url, const std::string& token);

}  // namespace tarnelo::app
