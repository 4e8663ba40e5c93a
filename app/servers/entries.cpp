#include "app/servers/entries.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace tarnelo::app {

namespace {

// The servers marked unknown, per state. The state keeps a boolean per URL
// only, so the third value lives here. An entry is tied to its state through
// a weak reference to one of the state's own shared members: a new state
// that happens to reuse an old one's address never sees the old marks.
struct UnknownMarks {
  std::weak_ptr<const void> owner;
  std::set<std::string> urls;
};

std::mutex g_marks_mutex;
std::map<const AppState*, UnknownMarks> g_marks;

UnknownMarks& marks_of(const AppState& state) {
  std::shared_ptr<const void> owner = state.api_bases;
  UnknownMarks& m = g_marks[&state];
  bool same = !m.owner.expired() && !m.owner.owner_before(owner) && !owner.owner_before(m.owner);
  if (!same) m = UnknownMarks{owner, {}};
  return m;
}

std::optional<bool> providers_allowed_of(const AppState& state, const std::string& url) {
  auto r = state.providers_allowed.read([&](const auto& m) -> std::optional<bool> {
    auto it = m.find(url);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  return r ? *r : std::nullopt;
}

// The account's status: the one recorded under its URL, else one recorded
// under the same URL written with trailing '/' characters (callers pass URLs
// as they hold them), else "ok".
ServerStatus account_status(const AppState& state, const std::string& url) {
  auto r = state.server_statuses.read([&](const auto& m) -> std::optional<ServerStatus> {
    if (auto it = m.find(url); it != m.end()) return it->second;
    for (auto it = m.lower_bound(url); it != m.end() && it->first.starts_with(url); ++it)
      if (trim_trailing_slashes(it->first) == url) return it->second;
    return std::nullopt;
  });
  return r && *r ? **r : ServerStatus::Ok;
}

}  // namespace

nlohmann::json server_entry_json(const AppState& state, const ServerRecord& record) {
  nlohmann::json entry = nlohmann::json::object();
  entry["url"] = record.url;
  entry["serverId"] = record.server_id.str();
  entry["name"] = record.name;
  entry["username"] = record.username;
  entry["status"] = server_status_word(account_status(state, record.url));
  if (record.tag) entry["tag"] = *record.tag;
  if (auto allowed = providers_allowed_of(state, record.url)) entry["allowUserProviders"] = *allowed;
  if (record.profile) entry["profile"] = *record.profile;
  return entry;
}

bool providers_known(const AppState& state, const std::string& url) {
  if (providers_allowed_of(state, url)) return true;
  std::lock_guard l(g_marks_mutex);
  return marks_of(state).urls.count(url) > 0;
}

void mark_providers_unknown(AppState& state) {
  std::lock_guard l(g_marks_mutex);
  UnknownMarks& marks = marks_of(state);
  for (const auto& s : registry_snapshot(state).servers)
    if (!providers_allowed_of(state, s.url)) marks.urls.insert(s.url);
}

}  // namespace tarnelo::app
