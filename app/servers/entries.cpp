/*
 * Joins a stored server account with what is held in memory about its URL. server_entry looks up
 * the status and the provider setting separately, so the two may come from different moments. A
 * server that mark_providers_unknown has marked counts as known in providers_known, although its
 * entry still has no value for the setting.
 */
#include "app/servers/entries.hpp"

#include "base/json_write.hpp"

#include <string>
#include <vector>

namespace tarnelo::app {

namespace {

std::optional<bool> providers_allowed_of(const AppState& state, const std::string& url) {
  auto r = state.providers_allowed.read([&](const auto& m) -> std::optional<bool> {
    auto it = m.find(url);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  // The outer layer is empty when the read failed, the inner one when the URL has no value; both
  // become nullopt.
  return r ? *r : std::nullopt;
}

// The account's status: the one recorded under its URL, else one recorded
// under the same URL written with trailing '/' characters (callers pass URLs
// as they hold them), else "ok".
ServerStatus account_status(const AppState& state, const std::string& url) {
  auto r = state.server_statuses.read([&](const auto& m) -> std::optional<ServerStatus> {
    if (auto it = m.find(url); it != m.end()) return it->second;
    // Keys that begin with the URL lie together in the sorted map, so the walk can stop at the
    // first that does not. For a URL h, the key h-x is passed over and h/ matches.
    for (auto it = m.lower_bound(url); it != m.end() && it->first.starts_with(url); ++it)
      if (trim_trailing_slashes(it->first) == url) return it->second;
    return std::nullopt;
  });
  return r && *r ? **r : ServerStatus::Ok;
}

}  // namespace

ServerEntry server_entry(const AppState& state, const ServerRecord& record) {
  return ServerEntry{record.url,
                     record.server_id.str(),
                     record.name,
                     record.username,
                     std::string(server_status_word(account_status(state, record.url))),
                     record.tag,
                     record.profile,
                     providers_allowed_of(state, record.url)};
}

nlohmann::json server_entry_json(const AppState& state, const ServerRecord& record) {
  return base::json::write_value(server_entry(state, record));
}

bool providers_known(const AppState& state, const std::string& url) {
  // This tests whether a value exists, not what it is: a stored false is known as well.
  if (providers_allowed_of(state, url)) return true;
  auto marked = state.providers_unknown.read([&](const auto& urls) { return urls.count(url) > 0; });
  return marked && *marked;
}

void mark_providers_unknown(AppState& state) {
  std::vector<std::string> unknown;
  for (const auto& s : registry_snapshot(state).servers)
    if (!providers_allowed_of(state, s.url)) unknown.push_back(s.url);
  (void)state.providers_unknown.write([&](auto& urls) { urls.insert(unknown.begin(), unknown.end()); });
}

}  // namespace tarnelo::app
