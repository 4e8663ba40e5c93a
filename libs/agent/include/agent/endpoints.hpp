// Model endpoints: turning a run's endpoint name into a working client.
//
// One EndpointRegistry per application holds the device's own providers (by
// id) and what it knows of each server's model proxy (by server id); each map
// has its own read-write lock, held for one lookup-and-copy or one change,
// never while the key store is asked or a client is built. Clients are built
// anew on every open and share the registry's HTTP client.
//
//   Device {p}                     → OpenAiClient / AnthropicClient, key "provider:{p}"
//   UserServer/OwnerModel {s, p}   → ProxyClient "{p}@{host}" on s's base address
//
// Refused device kinds and embedding adapters answer the provider error
// "provider {id}: unsupported: …". Thread-safe.
#pragma once

#include "agent/errors.hpp"
#include "agent/providers/mod.hpp"
#include "agent/providers/openai.hpp"
#include "agent/run_types.hpp"

#include <http/http.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace tarnelo::agent {

using ModelClient = ModelProvider;
using ModelCaps = ModelCapabilities;

enum class ProviderKind : std::uint8_t { OpenAi, Anthropic, Exec, Builtin, ClaudeCode };

inline constexpr std::string_view kDefaultOpenAiBase = "http://127.0.0.1:11434";
inline constexpr std::string_view kDefaultAnthropicBase = "https://api.anthropic.com";

// One device provider.
struct DeviceEndpoint {
  std::string id;
  ProviderKind kind = ProviderKind::OpenAi;
  bool embedding = false;
  std::optional<std::string> base_url;
  std::string default_model;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> key_name;
  std::map<std::string, nlohmann::json> options;
  // The request forms its models took after a refusal (OpenAI-style only).
  std::map<std::string, RequestForm> request_forms;
};

// Told when a device provider's model took another request form: the
// provider id, the model and the form.
using FormKeeper = std::function<void(const std::string& id, const std::string& model, RequestForm form)>;

// What the registry knows of one server's model endpoints.
struct ServerEndpoint {
  std::string base;
  std::string token;
  ModelCaps caps{128000, true, true};
  std::map<std::string, std::string> default_models;
  std::map<std::string, std::string> headers;  // never sent to the proxy
};

// The key store as the runtime sees it.
class SecretSource {
 public:
  virtual ~SecretSource() = default;
  virtual tl::expected<std::optional<std::string>, AgentError> get(const std::string& name) = 0;
  virtual tl::expected<void, AgentError> set(const std::string& name, const std::string& value) = 0;
  virtual tl::expected<void, AgentError> remove(const std::string& name) = 0;
};

struct OpenedEndpoint {
  std::shared_ptr<const ModelClient> client;
};

class ModelEndpoints {
 public:
  virtual ~ModelEndpoints() = default;
  virtual tl::expected<std::shared_ptr<const ModelClient>, AgentError> open_endpoint(const RunEndpoint& endpoint) = 0;
  // An empty configured name is returned as it is (the run counts it as none).
  virtual std::optional<std::string> default_model(const RunEndpoint& endpoint) = 0;
  virtual tl::expected<OpenedEndpoint, AgentError> open(const RunEndpoint& endpoint, const Principal& principal) = 0;
};

class EndpointRegistry final : public ModelEndpoints {
 public:
  EndpointRegistry(std::shared_ptr<const platform::http::Client> http, std::shared_ptr<SecretSource> secrets)
      : http_(std::move(http)), secrets_(std::move(secrets)) {}

  void put_device_endpoint(DeviceEndpoint endpoint);
  void remove_device_endpoint(const std::string& id);
  void put_server_endpoint(const Ulid& server, ServerEndpoint endpoint);
  std::optional<DeviceEndpoint> device_endpoint(const std::string& id) const;
  std::optional<ServerEndpoint> server_endpoint(const Ulid& server) const;
  std::map<std::string, DeviceEndpoint> device_endpoints() const;
  std::map<Ulid, ServerEndpoint> server_endpoints() const;
  const std::shared_ptr<const platform::http::Client>& http() const { return http_; }
  // Who keeps what device clients learn of their request forms.
  void set_form_keeper(FormKeeper keeper);

  tl::expected<std::shared_ptr<const ModelClient>, AgentError> open_endpoint(const RunEndpoint& endpoint) override;
  std::optional<std::string> default_model(const RunEndpoint& endpoint) override;
  tl::expected<OpenedEndpoint, AgentError> open(const RunEndpoint& endpoint, const Principal& principal) override;

 private:
  FormKeeper form_keeper() const;
  tl::expected<std::pair<DeviceEndpoint, std::optional<std::string>>, AgentError> device_with_key(
      const std::string& id);

  std::shared_ptr<const platform::http::Client> http_;
  std::shared_ptr<SecretSource> secrets_;
  mutable std::shared_mutex device_m_, server_m_;
  std::map<std::string, DeviceEndpoint> devices_;
  std::map<Ulid, ServerEndpoint> servers_;
  FormKeeper form_keeper_;  // under device_m_
};

// The configured base (even when empty) or the default, trailing '/' removed.
std::string base_address(const DeviceEndpoint& config, std::string_view fallback);
// `keeper` hears of the request forms the client learns (may be empty).
tl::expected<std::shared_ptr<const ModelClient>, AgentError> build_provider(
    const DeviceEndpoint& config, std::shared_ptr<const platform::http::Client> http, std::optional<std::string> key,
    FormKeeper keeper = {});
// UnknownServer "unknown server: {ULID}".
tl::expected<std::shared_ptr<const ModelClient>, AgentError> build_proxy_provider(const EndpointRegistry& registry,
                                                                                  const Ulid& server,
                                                                                  const std::string& provider);

}  // namespace tarnelo::agent
