#include "app/chat/chat_state.hpp"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace tarnelo::app::chat {

namespace {

struct Held {
  std::weak_ptr<const AppState> owner;
  std::shared_ptr<ChatState> chat;
};

bool never_shared(const std::weak_ptr<const AppState>& w) {
  std::weak_ptr<const AppState> none;
  return !w.owner_before(none) && !none.owner_before(w);
}

}  // namespace

ChatState& chat_state(const AppState& state) {
  static std::mutex m;
  static std::unordered_map<const AppState*, Held> table;
  std::vector<std::shared_ptr<ChatState>> gone;  // let go outside the lock
  std::lock_guard l(m);
  auto owner = state.weak_from_this();
  for (auto it = table.begin(); it != table.end();) {
    if (it->first != &state && it->second.owner.expired() && !never_shared(it->second.owner)) {
      gone.push_back(std::move(it->second.chat));
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  auto& held = table[&state];
  // Another state made at a gone one's address starts afresh. The gone
  // state's tasks had ended: they hold their state alive while they run.
  bool same_owner = !held.owner.owner_before(owner) && !owner.owner_before(held.owner);
  if (!held.chat || !same_owner) {
    if (held.chat) gone.push_back(std::move(held.chat));
    held = Held{owner, std::make_shared<ChatState>()};
  }
  return *held.chat;
}

}  // namespace tarnelo::app::chat
