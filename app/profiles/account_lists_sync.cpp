// The account-list sync: one run over every seed's list, one run at a time.
#include "app/profiles/account_lists.hpp"

#include "app/profiles/account_lists_marks.hpp"
#include "app/servers/server_calls.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tarnelo::app {

using contracts::unexpected;

namespace {

constexpr std::string_view kListSyncLog = "tarnelo_lib::profiles";

std::uint64_t now_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

AccountListState list_state(const Prefs& prefs, const std::string& key) {
  auto it = prefs.account_lists.find(key);
  return it == prefs.account_lists.end() ? AccountListState{} : it->second;
}

struct Reached {
  ServerRecord server;
  std::uint64_t version = 0;  // what the server reported; 0 when it has none
};

ShellResult<void> sync_set(AppState& state, const AccountListSet& set) {
  if (set.profiles.empty()) return {};
  Prefs snapshot = registry_snapshot(state);
  std::set<std::string> ids;
  for (const auto& p : set.profiles) ids.insert(p.id);
  std::vector<ServerRecord> servers;
  for (const auto& s : snapshot.servers)
    if (s.profile && ids.count(*s.profile)) servers.push_back(s);

  std::vector<Reached> reached;
  std::optional<AccountList> candidate;
  for (const auto& s : servers) {
    auto token = server_token(state, s.url);
    if (!token) continue;
    auto fetched =
        fetch_server_account_list(*state.http_client, api_base(*state.api_bases, s.url), *token, set.seed.span());
    if (!fetched) {
      log::debug(kListSyncLog, "account list not read", {{"server", s.url}, {"error", fetched.error().message}});
      continue;
    }
    if (!*fetched) {
      reached.push_back({s, 0});
      continue;
    }
    reached.push_back({s, (*fetched)->version});
    // Among equal versions the server read first wins.
    auto& list = (*fetched)->list;
    if (list && (!candidate || list->version > candidate->version)) candidate = std::move(list);
  }

  const AccountListState before = list_state(snapshot, set.key);
  std::vector<std::string> urls;
  for (const auto& s : servers) urls.push_back(s.url);

  if (candidate) {
    merge_verified_marks(state.data_dir, urls, candidate->verified);
    if (candidate->version > before.version) {
      auto adopted = record_account_list(state, set.key, candidate->version, account_list_to_value(*candidate));
      TARNELO_TRY(adopted);
    }
  }

  AccountList list = build_account_list(state, set.key, set.profiles);
  list.verified = read_verified_marks(state.data_dir, urls);
  const std::string hash = account_list_digest(list);
  const AccountListState current = list_state(registry_snapshot(state), set.key);
  const bool changed = hash != current.hash;
  if (changed) {
    std::uint64_t next = current.version == std::numeric_limits<std::uint64_t>::max() ? current.version
                                                                                      : current.version + 1;
    list.version = std::max(now_millis(), next);
  } else {
    list.version = current.version == 0 ? 1 : current.version;
  }

  auto sealed = seal_account_list(set.seed.span(), account_list_json(list));
  TARNELO_TRY(sealed);
  if (sealed->size() > kMaxSealedList) {
    log::warn(kListSyncLog, "account list above 64 KB; not written", {{"seed", set.key}});
    return {};
  }

  const std::string blob = base::base64url_encode(*sealed);
  for (const auto& r : reached) {
    if (!changed && r.version >= list.version) continue;
    auto put = server_json(state, r.server.url, "PUT", "/account-list",
                           nlohmann::json{{"version", list.version}, {"blob", blob}});
    // A conflict means the server already keeps a list at least as new.
    if (!put && put.error().code != contracts::ErrorCode::Conflict)
      log::debug(kListSyncLog, "account list not written", {{"server", r.server.url}, {"error", put.error().message}});
  }

  const SigningKey list_key = derive_signing_key(set.seed.span(), "account-list-id");
  for (const auto& endpoint : rendezvous_endpoint(state)) {
    if (auto put = put_rendezvous_list(endpoint, list_key, list.version, *sealed); !put)
      log::debug(kListSyncLog, "account list not written", {{"rendezvous", endpoint}, {"error", put.error().message}});
  }

  auto recorded = update_registry(state, [&](Prefs& p) {
    AccountListState& entry = p.account_lists[set.key];
    entry.version = list.version;
    entry.hash = hash;
    entry.cached = account_list_to_value(list);
  });
  TARNELO_TRY(recorded);
  return {};
}

void run_and_log(AppState& state) {
  if (auto r = sync_account_lists(state); !r)
    log::debug(kListSyncLog, "account lists not synced", {{"error", r.error().message}});
}

}  // namespace

ShellResult<std::vector<AccountListSet>> collect_account_list_sets(AppState& state) {
  Prefs snapshot = registry_snapshot(state);
  std::vector<AccountListSet> sets;
  auto main = read_main_seed(state.keychain);
  TARNELO_TRY(main);
  if (*main) {
    if ((*main)->size() != 32) return unexpected(contracts::internal_error("seed size"));
    sets.push_back({"main", std::move(**main), main_phrase_profiles(snapshot.profiles)});
  }
  for (const auto& p : snapshot.profiles) {
    if (p.phrase != PhraseKind::Own) continue;
    auto text = keychain_get(state.keychain, "profile-seed:" + p.id);
    TARNELO_TRY(text);
    if (!*text) continue;
    auto bytes = base::base64url_decode(**text);
    sodium_memzero((*text)->data(), (*text)->size());
    if (!bytes) return unexpected(contracts::internal_error("not base64url"));
    SecretBytes seed(std::move(*bytes));
    if (seed.size() != 32) return unexpected(contracts::internal_error("seed size"));
    sets.push_back({"own:" + p.id, std::move(seed), {p}});
  }
  return sets;
}

ShellResult<void> sync_account_lists(AppState& state) {
  std::lock_guard run(state.account_list_sync);
  auto sets = collect_account_list_sets(state);
  TARNELO_TRY(sets);
  for (const auto& set : *sets)
    if (auto r = sync_set(state, set); !r) return r;
  return {};
}

void spawn_account_list_sync(const SharedState& state) {
  if (!state) return;
  if (state->headless) {
    run_and_log(*state);
    return;
  }
  try {
    state->background_tasks.spawn([state](std::stop_token) { run_and_log(*state); });
  } catch (const std::system_error&) {
    // No thread to be had: sync now rather than not at all.
    run_and_log(*state);
  }
}

void spawn_account_list_sync(AppState& state) {
  if (state.seams.spawn_account_list_sync) return state.seams.spawn_account_list_sync(state);
  if (state.headless) {
    run_and_log(state);
    return;
  }
  SharedState shared = state.weak_from_this().lock();
  // Without a shared handle a detached run could outlive the state.
  if (!shared) {
    run_and_log(state);
    return;
  }
  spawn_account_list_sync(shared);
}

}  // namespace tarnelo::app
