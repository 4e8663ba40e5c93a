/*
 * Works from the summary a server wrote, which may lack members or hold wrong types, so lookups
 * check before they use a value. The summary feeds both the JSON entry for the window and the
 * access record that register_copy_entry() hands to put_access_record(). The remaining functions
 * settle whether a server may change a record, by URL first and by home server id second, and turn
 * a vanished record into an error.
 */
#include "app/vaults/records.hpp"

namespace tarnelo::app {

namespace {

// A missing member and one that is not a string look the same to callers: both give nullopt.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

nlohmann::json vault_list_entry_json(const VaultRecord& record) {
  nlohmann::json entry;
  if (record.summary.is_object()) {
    // A copy, so the record keeps the summary as received; members not set or erased below reach
    // the window as the server sent them.
    entry = record.summary;
  } else {
    // Nothing the server said survives: show a detached, view-only replica.
    std::string id = record.id.str();
    entry = {{"id", id},        {"name", id},         {"owner", ""},
             {"role", "view"},  {"via", "member"},    {"home", {{"serverId", ""}, {"name", ""}}},
             {"replica", true}, {"detached", true}};
  }
  auto role = text_member(entry, "role");
  auto via = text_member(entry, "via");
  std::string effective;
  // The test for view comes first and wins over ownership: role "view" with via "owner" gives
  // "view", while role "edit" with via "owner" gives "owner". A missing or unknown role without an
  // owner via ends as "edit".
  if (role == "view")
    effective = "view";
  else if (role == "owner" || via == "owner")
    effective = "owner";
  else
    effective = "edit";
  entry["role"] = effective;
  entry["server"] = record.server;
  entry["mode"] = record.local_path ? "copy" : "remote";
  // Where the copy lives and whether it is paused are the device's to say: a
  // server's list naming a folder would have the window offer it as the
  // vault's copy (to point an AI tool at). The pause, which the copy's status
  // shows only as "offline", lets the window say paused rather than offline.
  entry.erase("localPath");
  entry.erase("paused");
  if (record.local_path) entry["localPath"] = *record.local_path;
  if (record.local_path && record.paused) entry["paused"] = true;
  entry["readablePrefixes"] = nlohmann::json::array({""});
  return entry;
}

std::optional<SummaryRole> vault_role_from_json(const nlohmann::json& summary) {
  if (!summary.is_object()) return std::nullopt;
  auto role = text_member(summary, "role");
  auto via = text_member(summary, "via");
  auto home = summary.find("home");
  if (!role || !via || home == summary.end() || !home->is_object()) return std::nullopt;
  auto server = text_member(*home, "serverId");
  if (!server) return std::nullopt;
  auto home_id = Ulid::parse(*server);
  if (!home_id) return std::nullopt;
  // View and Member only fill the struct: each chain below either overwrites its value or returns
  // nullopt, so an unknown word never passes as a default role.
  SummaryRole out{VaultRole::View, VaultVia::Member, *home_id};
  if (*role == "view")
    out.role = VaultRole::View;
  else if (*role == "edit")
    out.role = VaultRole::Edit;
  else if (*role == "owner")
    out.role = VaultRole::Owner;
  else
    return std::nullopt;
  if (*via == "owner")
    out.via = VaultVia::Owner;
  else if (*via == "member")
    out.via = VaultVia::Member;
  else if (*via == "peer")
    out.via = VaultVia::Peer;
  else
    return std::nullopt;
  return out;
}

void put_access_record(Guarded<std::unordered_map<Ulid, VaultAccess>>& access, const Ulid& vault, VaultAccess record) {
  (void)access.write([&](auto& map) { map[vault] = std::move(record); });
}

void register_copy_entry(AppState& state, const VaultRecord& record) {
  auto decoded = vault_role_from_json(record.summary);
  if (!decoded) return;
  VaultAccess access;
  access.home = decoded->home;
  access.readable_prefixes = {""};
  access.role = decoded->role;
  access.via = decoded->via;
  if (decoded->via == VaultVia::Owner) {
    access.allow_my_server = true;
    access.allow_device = true;
  } else {
    // Settings matter only for someone who is not the owner; role and via still come from the
    // summary.
    Prefs prefs = registry_snapshot(state);
    auto it = prefs.vault_prefs.find(record.id);
    access.allow_my_server = it != prefs.vault_prefs.end() ? it->second.allow_my_server : false;
    access.allow_device = it != prefs.vault_prefs.end() ? it->second.allow_device : true;
  }
  put_access_record(*state.access, record.id, std::move(access));
}

bool names_server(const VaultRecord& record, std::string_view server_url) {
  return trim_trailing_slashes(record.server) == trim_trailing_slashes(server_url);
}

bool may_change_record(const VaultRecord& record, const ServerRecord& server, const std::vector<ServerRecord>& accounts) {
  if (names_server(record, server.url)) return true;
  // Reached when the URLs differ. If the record names another of the device's accounts, that
  // account keeps it, whatever home id the summary carries.
  for (const ServerRecord& account : accounts)
    if (names_server(record, account.url)) return false;
  if (record.summary.is_object())
    if (auto home = record.summary.find("home"); home != record.summary.end() && home->is_object())
      if (auto id = text_member(*home, "serverId"))
        if (auto parsed = Ulid::parse(*id)) return *parsed == server.server_id;
  // Reached only when the summary gives no readable home id; with one, the comparison above has
  // already decided, copy or no copy.
  return !record.local_path;
}

ShellResult<VaultRecord> record_or_vanished(std::optional<VaultRecord> record) {
  if (!record) return contracts::unexpected(contracts::not_found_error("vault vanished"));
  // The parameter is this function's own, so the record is moved out of it instead of copied.
  return std::move(*record);
}

}  // namespace tarnelo::app
