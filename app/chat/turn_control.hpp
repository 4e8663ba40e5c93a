// One running turn per device conversation, across every Tarnelo process on
// one data directory, and the way to stop it.
//
//   {data}/turns/{id}.lock   held (flock) by the process whose turn runs
//   {data}/turns/{id}.stop   made by another process that wants it stopped
//
// A turn takes the conversation's mark (mark_turn) before it is prepared and
// lets go when its task ends: in this process a map of stop sources, across
// processes the lock file, so a second chat_send anywhere meets "a turn is
// already running in this conversation". The lock goes with the process
// that held it, so a crash never leaves a conversation marked.
//
// A stop (the chat view's button, a delete) reaches a turn of this process
// through its stop source, and a turn of another process through the stop
// file, which the mark's watcher looks for a few times a second. Either way
// the run ends before its next request or tool call (agent/run.hpp).
//
// Thread-safe. The mark's watcher thread is the mark's own; dropping the
// mark stops and joins it.
#pragma once

#include "app/state/app_state.hpp"

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

namespace tarnelo::app::chat {

class TurnMark {
 public:
  TurnMark(const TurnMark&) = delete;
  TurnMark& operator=(const TurnMark&) = delete;
  ~TurnMark();

  // Fires when the turn is asked to stop (or `also` fires, see mark_turn).
  std::stop_token stop_token() const { return stop_->get_token(); }

  struct Parts;
  explicit TurnMark(std::unique_ptr<Parts> parts, std::shared_ptr<std::stop_source> stop);

 private:
  std::unique_ptr<Parts> parts_;
  std::shared_ptr<std::stop_source> stop_;
};

// The conversation's mark, or conflict "a turn is already running in this
// conversation" when a turn runs in it here or in another process.
ShellResult<std::shared_ptr<TurnMark>> mark_turn(AppState& state, const std::string& conversation);

// Asks the conversation's running turn to stop; false when none runs.
bool request_turn_stop(AppState& state, const std::string& conversation);

// Whether a turn runs in the conversation, here or in another process.
bool turn_running(AppState& state, const std::string& conversation);

// Waits until no turn runs in the conversation; false when one still runs
// after `limit`.
bool wait_turn_end(AppState& state, const std::string& conversation, std::chrono::milliseconds limit);

// The conversation's lock file goes (it is gone for good); only when no turn
// holds it.
void forget_turn_files(AppState& state, const std::string& conversation);

// The question id of chat_confirm that, refused, stops the conversation's
// running turn: {conversation, confirm: "stop", allow: false}.
inline constexpr std::string_view kStopTurnAnswer = "stop";

// How long a delete waits for the conversation's turn to stop.
inline constexpr std::chrono::seconds kTurnStopWait{60};

}  // namespace tarnelo::app::chat
