#include "app/signin/sessions.hpp"

#include "runtime/guarded.hpp"

#include <map>

namespace tarnelo::app::signin {

namespace {

using Registry = std::map<std::string, std::shared_ptr<SessionChannel>>;

contracts::ShellError lock_failed() { return contracts::internal_error("sign-in sessions"); }

}  // namespace

std::shared_ptr<SessionRegistry> sessions_of(AppState& state) {
  std::call_once(state.signin_sessions_made, [&] { state.signin_sessions = std::make_shared<SessionRegistry>(); });
  return state.signin_sessions;
}

ShellResult<void> signin_session_register(SessionRegistry& sessions, const std::string& id,
                                          std::shared_ptr<SessionChannel> channel) {
  std::shared_ptr<SessionChannel> replaced;  // let go outside the lock
  auto done = sessions.channels.write([&](Registry& map) {
    auto& slot = map[id];
    replaced = std::move(slot);
    slot = std::move(channel);
  });
  if (!done) return contracts::unexpected(lock_failed());
  return {};
}

ShellResult<std::shared_ptr<SessionChannel>> signin_session_lookup(SessionRegistry& sessions, const std::string& id) {
  auto found = sessions.channels.read([&](const Registry& map) -> std::shared_ptr<SessionChannel> {
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
  });
  if (!found) return contracts::unexpected(lock_failed());
  if (!*found) return contracts::unexpected(contracts::not_found_error("no such sign-in session"));
  return *found;
}

void signin_session_remove(SessionRegistry& sessions, const std::string& id) {
  std::shared_ptr<SessionChannel> removed;
  (void)sessions.channels.write([&](Registry& map) {
    auto it = map.find(id);
    if (it == map.end()) return;
    removed = std::move(it->second);
    map.erase(it);
  });
}

std::size_t signin_session_count(SessionRegistry& sessions) {
  return sessions.channels.read([](const Registry& map) { return map.size(); }).value_or(0);
}

void signin_sessions_close_all(SessionRegistry& sessions, platform::runtime::TaskGroup& waiters) {
  auto all = sessions.channels.read([](const Registry& map) {
    std::vector<std::shared_ptr<SessionChannel>> out;
    for (const auto& [id, channel] : map) out.push_back(channel);
    return out;
  });
  if (!all) return;
  for (auto& channel : *all) {
    if (channel->try_send(PaneClose{}) || channel->closed()) continue;
    // Full: the shell's thread never waits, so a waiter queues the Close as
    // soon as the relay takes a message (or finds the channel closed).
    waiters.spawn([channel](std::stop_token stop) { (void)channel->send(PaneClose{}, stop); });
  }
}

std::string resize_frame(std::uint16_t cols, std::uint16_t rows) {
  return nlohmann::json{{"cols", cols}, {"rows", rows}, {"type", "resize"}}.dump();
}


}  // namespace tarnelo::app::signin
