// The chat's memory for the life of the process, never stored, one per
// application state: which server holds a server conversation (and with
// which endpoint), which device conversations have a turn running, the
// questions a running turn waits on, and the tasks of running turns and
// server turn readers.
//
// Tasks hold the application state alive (a shared handle) while they run.
// Each lock is held for one lookup, insert or removal, never across a
// request; a failed lock reads as empty and stores nothing.
#pragma once

#include "agent/confirm.hpp"
#include "app/state/app_state.hpp"
#include "runtime/pool.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace tarnelo::app::chat {

// Where a server conversation was found: the account's url as kept in the
// settings, and the conversation's endpoint id text (possibly empty).
struct ServerConversationPlace {
  std::string server;
  std::string endpoint;
  friend bool operator==(const ServerConversationPlace&, const ServerConversationPlace&) = default;
};

struct ChatState {
  Guarded<std::map<std::string, ServerConversationPlace>> server_conversations{"server conversations lock"};
  Guarded<std::set<std::string>> running_turns{"run lock"};
  std::shared_ptr<agent::ConfirmRegistry> open_questions = std::make_shared<agent::ConfirmRegistry>();
  // Declared last: torn down first, its tasks stopped and joined while the
  // rest is still whole.
  platform::runtime::TaskGroup tasks;
};

// The state's chat memory, made on first use. A state that is not held by a
// shared handle gets a fresh one each time it is made anew at that address.
ChatState& chat_state(const AppState& state);

}  // namespace tarnelo::app::chat
