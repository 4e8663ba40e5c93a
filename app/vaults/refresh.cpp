#include "app/vaults/refresh.hpp"

#include "app/servers/server_calls.hpp"
#include "app/vaults/copies.hpp"
#include "app/vaults/records.hpp"
#include "app/vaults/runtime.hpp"
#include "base/log.hpp"
#include "syncclient/client.hpp"
#include "base/try.hpp"

namespace tarnelo::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRefreshLog = "tarnelo_lib::commands::vaults";

struct Listed {
  Ulid id;
  nlohmann::json summary;
};

struct ServerList {
  std::vector<Listed> vaults;
  // True when `vaults` was an array whose every entry was read: only then
  // does a vault missing from it count as no longer shared.
  bool complete = false;
};

ServerList read_listed(const nlohmann::json& answer) {
  ServerList out;
  std::optional<std::string> device;
  if (auto d = answer.find("device"); d != answer.end() && d->is_object())
    if (auto id = d->find("id"); id != d->end() && id->is_string()) device = id->get<std::string>();
  auto vaults = answer.find("vaults");
  if (vaults == answer.end() || !vaults->is_array()) return out;
  out.complete = true;
  for (const auto& entry : *vaults) {
    std::optional<Ulid> id;
    if (entry.is_object())
      if (auto i = entry.find("id"); i != entry.end() && i->is_string())
        if (auto parsed = Ulid::parse(i->get_ref<const std::string&>())) id = *parsed;
    if (!id) {
      out.complete = false;
      continue;
    }
    nlohmann::json summary = entry;
    if (device) summary["device"] = *device;
    out.vaults.push_back({*id, std::move(summary)});
  }
  return out;
}

bool is_member_summary(const nlohmann::json& summary) {
  if (!summary.is_object()) return false;
  auto via = summary.find("via");
  return via != summary.end() && via->is_string() && via->get_ref<const std::string&>() == "member";
}

void wipe_lost_vault(AppState& state, const VaultRecord& record) {
  // A copy another process's engine holds is that process's to wipe (its
  // own refresh finds the membership gone too): nothing here deletes files
  // under its running cycle or its open sync.db.
  if (copy_held_elsewhere(state, record.id)) {
    log::warn(kRefreshLog, "no longer a member, but another Tarnelo process holds the copy: left to it",
              {{"vault", record.id.str()}});
    return;
  }
  log::warn(kRefreshLog, "no longer a member: wiping the local copy", {{"vault", record.id.str()}});
  auto copy = open_copy(state, record.id);
  const bool wiped =
      copy && (state.seams.wipe_open_copy ? state.seams.wipe_open_copy(state, copy) : wipe_runtime_copy(copy));
  if (wiped) {
    copy.reset();
    remove_copy_files(state, record.id);
    return;
  }
  // Without the runtime's wipe the copy is closed and waited for first, so
  // nothing deletes files under a running cycle or an open database.
  copy.reset();
  remove_copy_files(state, record.id);
  // The files only this device holds go to the trash first, as the engine's
  // wipe of an open copy does; a copy that cannot be rescued stays.
  // A folder the removal will not touch (the data directory, a home) keeps
  // everything in place.
  if (record.local_path && !is_protected_folder(state, fs::path(*record.local_path))) {
    const fs::path rescue = state.data_dir / "trash" / (record.id.str() + "-" + Ulid::generate().str());
    auto rescued = syncclient::rescue_closed_copy(fs::path(*record.local_path),
                                                  vault_state_dir(state.data_dir, record.id) / "sync.db", rescue);
    if (!rescued) {
      log::warn(kRefreshLog, "copy not wiped: its own files could not be kept",
                {{"vault", record.id.str()}, {"error", syncclient::sync_error_text(rescued.error())}});
      return;
    }
  }
  wipe_copy_files(state, record);
}

}  // namespace

ShellResult<void> refresh_vault_list(AppState& state) {
  if (state.seams.refresh_vault_list) {
    state.seams.refresh_vault_list(state);
    return {};
  }
  const Prefs prefs = registry_snapshot(state);
  for (const ServerRecord& server : prefs.servers) {
    auto answer = server_json(state, server.url, "GET", "/auth/me");
    if (!answer) {
      log::debug(kRefreshLog, "vault list not refreshed", {{"server", server.url}, {"error", answer.error().message}});
      continue;
    }
    if (!answer->is_object()) {
      // A proxy's page or any other text: nothing of this server changes.
      log::debug(kRefreshLog, "vault list not refreshed",
                 {{"server", server.url}, {"error", "the answer is not a vault list"}});
      continue;
    }
    if (auto flag = answer->find("allowUserProviders"); flag != answer->end() && flag->is_boolean()) {
      bool allowed = flag->get<bool>();
      (void)state.providers_allowed.write([&](auto& map) { map[server.url] = allowed; });
    }

    ServerList listed = read_listed(*answer);
    if (listed.complete) {
      std::vector<VaultRecord> lost;
      for (const VaultRecord& r : vault_records(state)) {
        if (!names_server(r, server.url) || !is_member_summary(r.summary)) continue;
        bool still = std::any_of(listed.vaults.begin(), listed.vaults.end(), [&](const Listed& l) { return l.id == r.id; });
        if (!still) lost.push_back(r);
      }
      for (const VaultRecord& r : lost) wipe_lost_vault(state, r);
    } else {
      log::debug(kRefreshLog, "vault list incomplete: nothing wiped", {{"server", server.url}});
    }

    // A vault id is no secret: a server may list the id of a vault another
    // server holds. Only the server holding a record changes it (and only
    // the one it names can wipe its copy, above); another's listing of the
    // id is ignored, so it never receives the copy's files.
    std::vector<std::pair<Ulid, std::string>> ignored;
    auto merged = update_vault_records(state, [&](std::vector<VaultRecord>& list) {
      for (const Listed& l : listed.vaults) {
        auto held = std::find_if(list.begin(), list.end(), [&](const VaultRecord& r) {
          return r.id == l.id && may_change_record(r, server, prefs.servers);
        });
        if (held != list.end()) {
          held->summary = l.summary;
          held->server = server.url;
          continue;
        }
        auto other = std::find_if(list.begin(), list.end(), [&](const VaultRecord& r) { return r.id == l.id; });
        if (other != list.end()) {
          ignored.emplace_back(l.id, other->server);
          continue;
        }
        VaultRecord added;
        added.id = l.id;
        added.server = server.url;
        added.summary = l.summary;
        list.push_back(std::move(added));
      }
    });
    for (const auto& [id, holder] : ignored)
      log::info(kRefreshLog, "vault listed by another server: ignored",
                {{"vault", id.str()}, {"server", server.url}, {"holder", holder}});
    TARNELO_TRY(merged);
    for (const VaultRecord& r : *merged)
      if (names_server(r, server.url)) register_copy_entry(state, r);
  }
  return {};
}

}  // namespace tarnelo::app
