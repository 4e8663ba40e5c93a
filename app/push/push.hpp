// Push: the device push service, the push state the UI shows, and the
// registration run that tells every server account where to push.
//
// A device has at most one PushService (a UnifiedPush distributor or FCM).
// The Linux desktop has none: the program's DevicePush holds no service
// there, the push state is the fixed six-member object and registration
// never runs. Tests give the program a fake service.
//
// Push message keys (RFC 8291): one P-256 key and a 16-byte auth secret per
// device, kept in the secret store as {"private","auth"} (base64url) under
// "push-keys"; the last relay registration under "push-relay". Neither key
// nor token is ever logged.
#pragma once

#include "app/state/app_state.hpp"
#include "base/json.hpp"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::app {

struct PushChoice {
  std::string id;
  std::string name;
  static constexpr std::string_view json_name = "PushChoice";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("id", &PushChoice::id), base::json::field("name", &PushChoice::name)};
  }
};

struct PushStatus {
  std::string transport;  // "unifiedpush", "fcm", or a word meaning none
  std::vector<PushChoice> choices;
  std::optional<std::string> distributor;
};

class PushService {
 public:
  virtual ~PushService() = default;
  virtual ShellResult<PushStatus> status() = 0;
  virtual ShellResult<void> select(const std::string& id) = 0;
  virtual ShellResult<void> apply_permission(const std::string& action) = 0;
  virtual ShellResult<bool> permission_granted() = 0;
  virtual ShellResult<bool> permission_needs_settings() = 0;
  virtual ShellResult<std::string> fcm_token() = 0;
  virtual ShellResult<std::string> unifiedpush_endpoint(const std::string& server, const std::string& vapid_key,
                                                        const std::string& name) = 0;
};

struct PushOutcome {
  bool registered = false;
  std::string error;  // when not registered
};

// The device's push service (none on this platform) and what its
// registrations came to, owned by the program.
struct DevicePush {
  explicit DevicePush(std::shared_ptr<PushService> service = nullptr) : service(std::move(service)) {}
  const std::shared_ptr<PushService> service;
  // Server URL (as stored) → the last registration attempt's outcome.
  platform::runtime::Guarded<std::map<std::string, PushOutcome>> outcomes{"push outcomes lock"};
};

struct PushKeys {
  std::array<std::uint8_t, 32> private_key{};
  std::array<std::uint8_t, 16> auth{};
  PushKeys() = default;
  PushKeys(const PushKeys&) = default;
  PushKeys& operator=(const PushKeys&) = default;
  ~PushKeys();
};

// The uncompressed SEC1 point d·G (65 bytes); none for a scalar outside 1…n-1.
std::optional<std::array<std::uint8_t, 65>> p256_public_key(std::span<const std::uint8_t, 32> private_key);
// A stored "push-keys" text; none when any rule fails.
std::optional<PushKeys> read_stored_push_keys(std::string_view text);
// TARNELO_PUSH_RELAY when set and not empty, else the built-in relay; no
// trailing '/'.
std::string push_relay_base();
inline constexpr const char* kBuiltInPushRelay = "https://push.tarnelo.app";

// A server's push registration as the settings show it: registered, or the
// error of the last try, or neither before one.
struct PushServerState {
  std::string name;
  std::string url;
  std::optional<bool> registered;  // only ever true
  std::optional<std::string> error;
  static constexpr std::string_view json_name = "PushServerState";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("name", &PushServerState::name), json::field("url", &PushServerState::url),
                      json::field("registered", &PushServerState::registered),
                      json::field("error", &PushServerState::error)};
  }
};
// The device's push as the settings show it. A device with no push service
// has no `distributor` at all; a service without one chosen answers null.
struct PushState {
  bool available = false;
  std::vector<PushChoice> choices;
  std::optional<std::optional<std::string>> distributor;
  std::string permission = "granted";
  bool permission_settings = false;
  std::vector<PushServerState> servers;
  std::string transport = "none";
  static constexpr std::string_view json_name = "PushState";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("available", &PushState::available), json::field("choices", &PushState::choices),
                      json::field("distributor", &PushState::distributor),
                      json::field("permission", &PushState::permission),
                      json::field("permissionSettings", &PushState::permission_settings),
                      json::field("servers", &PushState::servers), json::field("transport", &PushState::transport)};
  }
};
ShellResult<PushState> push_state(AppState& state, DevicePush& push);
// One registration run over every server account with the push's service.
ShellResult<PushStatus> register_push(AppState& state, DevicePush& push);

}  // namespace tarnelo::app
