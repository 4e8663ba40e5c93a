// A server account as the web UI sees it, and what the app knows about each
// server while it runs.
//
// The entry joins the stored ServerRecord with two facts kept in memory only:
// the status the last call left ("ok" when none is known) and whether the
// server lets its users bring their own model providers. Keys come out sorted;
// optional keys are left out, never null:
//
//   {"allowUserProviders":false, "name":"Home", "profile":"01J…", "serverId":"01H…",
//    "status":"ok", "tag":"K3QZ", "url":"https://home.example", "username":"ann"}
//
// The record's deviceId is never shown. The status is the one recorded under
// the record's URL, or under that URL written with trailing '/' characters.
//
// allowUserProviders per server URL is true, false or unknown. True and false
// come from the vault list refresh (AppState::providers_allowed); unknown is
// what the server list marks for a server the refresh could not tell about,
// so the list refreshes at most once per server while the program runs.
//
// Thread-safe: each map is read under its own read lock, never two at once,
// and never the settings lock (the record is passed in). A failed lock reads
// as "no entry".
#pragma once

#include "app/state/app_state.hpp"
#include "base/json.hpp"

#include <optional>

#include <string>

namespace tarnelo::app {

struct ServerEntry {
  std::string url;
  std::string server_id;
  std::string name;
  std::string username;
  std::string status;
  std::optional<std::string> tag;
  std::optional<std::string> profile;
  std::optional<bool> allow_user_providers;
  static constexpr std::string_view json_name = "ServerEntry";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("url", &ServerEntry::url),
                      json::field("serverId", &ServerEntry::server_id),
                      json::field("name", &ServerEntry::name),
                      json::field("username", &ServerEntry::username),
                      json::field("status", &ServerEntry::status),
                      json::field("tag", &ServerEntry::tag),
                      json::field("profile", &ServerEntry::profile),
                      json::field("allowUserProviders", &ServerEntry::allow_user_providers)};
  }
};

ServerEntry server_entry(const AppState& state, const ServerRecord& record);
// The entry's value (base::json::write_value).
nlohmann::json server_entry_json(const AppState& state, const ServerRecord& record);

// True when allowUserProviders is known for the URL as true, false or unknown.
bool providers_known(const AppState& state, const std::string& url);
// Marks every server of the settings that has no value yet as unknown.
void mark_providers_unknown(AppState& state);


}  // namespace tarnelo::app
