// The device's settings, `prefs.json`: the in-memory model `Prefs`, its
// strict reader, its deterministic writer and the defaults.
//
// The writer's output is fixed for a given value: keys in declaration order,
// two-space indentation, objects inside free JSON values with sorted keys, no
// line feed after the closing brace. Keys the model does not name survive at
// the top level (in `extra`); unknown keys inside nested records are dropped.
#pragma once

#include "contracts/ids.hpp"
#include "base/json.hpp"
#include "contracts/json_types.hpp"
#include "base/time.hpp"
#include "contracts/words.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::app {

namespace json = base::json;
using contracts::PhraseKind;
using base::Timestamp;
using contracts::Ulid;
using contracts::UpdateChannel;
using contracts::UpdateMode;

struct ServerRecord {
  std::string url;
  Ulid server_id;
  std::string name;
  std::string username;
  std::optional<Ulid> device_id;
  std::optional<std::string> tag;
  std::optional<std::string> profile;
  static constexpr std::string_view json_name = "ServerRecord";
  static constexpr auto json_fields() {
    return std::tuple{json::field("url", &ServerRecord::url),           json::field("serverId", &ServerRecord::server_id),
                      json::field("name", &ServerRecord::name),         json::field("username", &ServerRecord::username),
                      json::field("deviceId", &ServerRecord::device_id), json::field("tag", &ServerRecord::tag),
                      json::field("profile", &ServerRecord::profile)};
  }
  friend bool operator==(const ServerRecord&, const ServerRecord&) = default;
};

struct DeviceProvider {
  std::string id;
  std::string kind;
  std::string adapter;
  std::optional<std::string> base_url;
  std::string default_model;
  bool has_key = false;
  std::optional<std::map<std::string, std::string>> headers;
  std::map<std::string, nlohmann::json> options;
  static constexpr std::string_view json_name = "DeviceProvider";
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &DeviceProvider::id),
                      json::field("kind", &DeviceProvider::kind),
                      json::field("adapter", &DeviceProvider::adapter),
                      json::field("baseUrl", &DeviceProvider::base_url),
                      json::field("defaultModel", &DeviceProvider::default_model),
                      json::field_default("hasKey", &DeviceProvider::has_key),
                      json::field("headers", &DeviceProvider::headers),
                      json::field_default("options", &DeviceProvider::options)};
  }
  friend bool operator==(const DeviceProvider&, const DeviceProvider&) = default;
};

struct VaultPrefs {
  bool allow_my_server = false;
  bool allow_device = true;
  static constexpr std::string_view json_name = "VaultPrefs";
  static constexpr auto json_fields() {
    return std::tuple{json::field_default("allowMyServer", &VaultPrefs::allow_my_server),
                      json::field_default("allowDevice", &VaultPrefs::allow_device)};
  }
  friend bool operator==(const VaultPrefs&, const VaultPrefs&) = default;
};

struct TunnelRecord {
  std::string address;
  std::string server_public_key;
  std::string endpoint;
  std::optional<std::string> rendezvous;
  std::optional<std::string> api_url;
  std::optional<std::uint16_t> api_port;
  bool api_https = false;
  static constexpr std::string_view json_name = "TunnelRecord";
  static constexpr auto json_fields() {
    return std::tuple{json::field("address", &TunnelRecord::address),
                      json::field("serverPublicKey", &TunnelRecord::server_public_key),
                      json::field("endpoint", &TunnelRecord::endpoint),
                      json::field("rendezvous", &TunnelRecord::rendezvous),
                      json::field("apiUrl", &TunnelRecord::api_url),
                      json::field("apiPort", &TunnelRecord::api_port),
                      json::field_default("apiHttps", &TunnelRecord::api_https)};
  }
  friend bool operator==(const TunnelRecord&, const TunnelRecord&) = default;
};

struct ProfileRecord {
  std::string id;
  std::optional<std::uint32_t> n;
  std::string name;
  std::string tag;
  PhraseKind phrase = PhraseKind::Main;
  static constexpr std::string_view json_name = "ProfileRecord";
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &ProfileRecord::id), json::field("n", &ProfileRecord::n),
                      json::field("name", &ProfileRecord::name), json::field("tag", &ProfileRecord::tag),
                      json::field("phrase", &ProfileRecord::phrase)};
  }
  friend bool operator==(const ProfileRecord&, const ProfileRecord&) = default;
};

struct AccountListState {
  std::uint64_t version = 0;
  std::string hash;
  nlohmann::json cached;  // null when none
  std::vector<std::string> forgotten;
  static constexpr std::string_view json_name = "AccountListState";
  static constexpr auto json_fields() {
    return std::tuple{json::field_default("version", &AccountListState::version),
                      json::field_default("hash", &AccountListState::hash),
                      json::field_default("cached", &AccountListState::cached),
                      json::field_default("forgotten", &AccountListState::forgotten)};
  }
  friend bool operator==(const AccountListState&, const AccountListState&) = default;
};

struct SyncPause {
  std::optional<Timestamp> until;  // absent: paused until resumed
  static constexpr std::string_view json_name = "SyncPause";
  static constexpr auto json_fields() { return std::tuple{json::field("until", &SyncPause::until)}; }
  friend bool operator==(const SyncPause&, const SyncPause&) = default;
};

// --- update preferences and state ---

struct UpdatePrefs {
  UpdateMode mode = UpdateMode::Ask;
  UpdateChannel channel = UpdateChannel::Stable;
  static constexpr std::string_view json_name = "UpdatePrefs";
  static constexpr auto json_fields() {
    return std::tuple{json::field_default("mode", &UpdatePrefs::mode), json::field_default("channel", &UpdatePrefs::channel)};
  }
  friend bool operator==(const UpdatePrefs&, const UpdatePrefs&) = default;
};

struct MinRelease {
  std::string min;
  static constexpr std::string_view json_name = "MinRelease";
  static constexpr auto json_fields() { return std::tuple{json::field("min", &MinRelease::min)}; }
  friend bool operator==(const MinRelease&, const MinRelease&) = default;
};

struct AppTarget {
  std::string target;
  std::uint64_t size = 0;
  std::string sha256;
  std::string signature;
  static constexpr std::string_view json_name = "AppTarget";
  static constexpr auto json_fields() {
    // The array form's order; the settings writer keeps its own key order.
    return std::tuple{json::field("target", &AppTarget::target), json::field("sha256", &AppTarget::sha256),
                      json::field("size", &AppTarget::size), json::field("signature", &AppTarget::signature)};
  }
  friend bool operator==(const AppTarget&, const AppTarget&) = default;
};

struct AppRelease {
  std::string version;
  UpdateChannel channel = UpdateChannel::Stable;
  std::string date;
  std::string notes;
  MinRelease app_supports_servers;
  std::vector<AppTarget> targets;
  static constexpr std::string_view json_name = "AppRelease";
  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &AppRelease::version), json::field("channel", &AppRelease::channel),
                      json::field("date", &AppRelease::date), json::field_default("notes", &AppRelease::notes),
                      json::field("appSupportsServers", &AppRelease::app_supports_servers),
                      json::field("targets", &AppRelease::targets)};
  }
  friend bool operator==(const AppRelease&, const AppRelease&) = default;
};

struct Offer {
  AppRelease release;
  std::string source;
  static constexpr std::string_view json_name = "Offer";
  static constexpr auto json_fields() {
    return std::tuple{json::field("release", &Offer::release), json::field("source", &Offer::source)};
  }
  friend bool operator==(const Offer&, const Offer&) = default;
};

struct Pending {
  std::string version;
  std::string target;
  std::string file;
  std::string signature;
  std::string notes;
  std::string source;
  bool relaunch = false;
  static constexpr std::string_view json_name = "Pending";
  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &Pending::version),     json::field("target", &Pending::target),
                      json::field("file", &Pending::file),           json::field("signature", &Pending::signature),
                      json::field("notes", &Pending::notes),         json::field("source", &Pending::source),
                      json::field_default("relaunch", &Pending::relaunch)};
  }
  friend bool operator==(const Pending&, const Pending&) = default;
};

struct Installed {
  std::string from;
  std::string version;
  std::string notes;
  static constexpr std::string_view json_name = "Installed";
  static constexpr auto json_fields() {
    return std::tuple{json::field("from", &Installed::from), json::field("version", &Installed::version),
                      json::field("notes", &Installed::notes)};
  }
  friend bool operator==(const Installed&, const Installed&) = default;
};

struct Previous {
  std::string version;
  std::string file;
  static constexpr std::string_view json_name = "Previous";
  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &Previous::version), json::field("file", &Previous::file)};
  }
  friend bool operator==(const Previous&, const Previous&) = default;
};

// A download that did not finish: the release it is of and the file it
// went on to, so the next try asks for the rest only.
struct Partial {
  std::string version;
  std::string target;
  std::string sha256;
  std::uint64_t size = 0;
  std::string file;
  static constexpr std::string_view json_name = "Partial";
  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &Partial::version), json::field("target", &Partial::target),
                      json::field("sha256", &Partial::sha256), json::field("size", &Partial::size),
                      json::field("file", &Partial::file)};
  }
  friend bool operator==(const Partial&, const Partial&) = default;
};

// An AppImage put in place, by an install ("install") or going back
// ("back"), recorded before anything is written beside it and cleared once
// the records say what it did (install.hpp).
struct Swap {
  std::string kind;
  std::string appimage;  // the file replaced, where a link to it leads
  std::string temp;      // the temporary beside it
  std::string sha256;    // of what is put in place
  std::string from;      // the version that ran
  std::string to;        // the version put in place
  std::string notes;     // an install's release notes
  std::optional<Previous> keep;  // an install's copy of `from`, for going back
  static constexpr std::string_view json_name = "Swap";
  static constexpr auto json_fields() {
    return std::tuple{json::field("kind", &Swap::kind),     json::field("appimage", &Swap::appimage),
                      json::field("temp", &Swap::temp),     json::field("sha256", &Swap::sha256),
                      json::field("from", &Swap::from),     json::field("to", &Swap::to),
                      json::field_default("notes", &Swap::notes), json::field("keep", &Swap::keep)};
  }
  friend bool operator==(const Swap&, const Swap&) = default;
};

struct UpdateState {
  std::optional<std::string> last_check;
  std::optional<Offer> compatible;
  std::optional<Offer> held_back;
  std::vector<std::string> held_back_by;
  std::optional<std::string> announced;
  std::optional<Pending> pending;
  std::optional<Installed> installed;
  std::optional<Previous> previous;
  // The version the user went back from (updates_back): it and every older
  // release are no longer offered, so a later quit does not undo going back.
  std::optional<std::string> went_back_from;
  std::optional<Partial> partial;
  std::optional<Swap> swap;
  static constexpr std::string_view json_name = "UpdateState";
  static constexpr auto json_fields() {
    return std::tuple{json::field("lastCheck", &UpdateState::last_check),
                      json::field("compatible", &UpdateState::compatible),
                      json::field("heldBack", &UpdateState::held_back),
                      json::field_default("heldBackBy", &UpdateState::held_back_by),
                      json::field("announced", &UpdateState::announced),
                      json::field("pending", &UpdateState::pending),
                      json::field("installed", &UpdateState::installed),
                      json::field("previous", &UpdateState::previous),
                      json::field("wentBackFrom", &UpdateState::went_back_from),
                      json::field("partial", &UpdateState::partial),
                      json::field("swap", &UpdateState::swap)};
  }
  bool empty() const {
    return !last_check && !compatible && !held_back && held_back_by.empty() && !announced && !pending && !installed &&
           !previous && !went_back_from && !partial && !swap;
  }
  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

// --- the whole file ---

struct Prefs {
  bool onboarded = false;
  std::string theme = "dark";
  std::uint32_t font_size = 16;
  std::string layout = "three-pane";
  std::string language = "en";
  std::optional<std::string> device_name;
  std::vector<ServerRecord> servers;
  std::vector<DeviceProvider> providers;
  std::map<Ulid, VaultPrefs> vault_prefs;  // ordered by the id's value
  bool free_busy = true;
  std::map<std::string, TunnelRecord> app_tunnels;
  std::vector<ProfileRecord> profiles;
  std::map<std::string, AccountListState> account_lists;
  std::optional<SyncPause> sync_pause;
  bool close_notice_shown = false;
  bool autostart_defaulted = false;
  UpdatePrefs updates;
  UpdateState update_state;
  // Keys this model does not name, kept for the UI.
  std::map<std::string, nlohmann::json> extra;

  friend bool operator==(const Prefs&, const Prefs&) = default;
};

// The eighteen keys of Prefs, in file order.
const std::vector<std::string_view>& prefs_keys();
bool is_prefs_key(std::string_view key);

Prefs registry_default();
// Errors are the JSON reader's text with its position.
tl::expected<Prefs, std::string> read_registry(std::string_view bytes);
// What the program loads: a file read_registry refuses only for some of its
// values still gives the settings, each such value left at its default and
// named in `dropped`. Only a file that is not JSON, or not an object at the
// top, fails (with read_registry's text).
tl::expected<Prefs, std::string> read_registry_salvaging(std::string_view bytes,
                                                         std::vector<base::json::DroppedValue>& dropped);

// The levels free JSON values may take at their places in prefs.json, so the
// file always reads back: a provider's option value (under the top, the
// list, the provider and its options), an account list's cached copy, a
// key of the UI's own.
inline constexpr std::size_t kProviderOptionLevels = base::json::kMaxLevels - 4;
inline constexpr std::size_t kCachedListLevels = base::json::kMaxLevels - 3;
inline constexpr std::size_t kExtraValueLevels = base::json::kMaxLevels - 1;
// Cuts the free values down to those levels; answers what went.
std::vector<base::json::DroppedValue> fit_prefs(Prefs& prefs);
// Throws std::runtime_error "path contains invalid UTF-8 characters" when an
// update file path is not valid UTF-8 (the save then fails, nothing written).
std::string serialize_registry(const Prefs& prefs);

// The fixed indented form shared by the settings files: two spaces per level,
// {} and [] for empty containers, no final line feed.
std::string pretty_json(const nlohmann::ordered_json& value);
// A free JSON value with sorted object keys, in declaration-order form.
nlohmann::ordered_json sorted_json(const nlohmann::json& value);

}  // namespace tarnelo::app
