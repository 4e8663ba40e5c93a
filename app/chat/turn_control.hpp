// One running turn per device conversation, across every Tarnelo process on
// one data directory, and the way to stop it.
//
//   {data}/turns/{id}.lock   held (flock) by the process whose turn runs; it
//                            holds the running turn's own id (a ULID)
//   {data}/turns/{id}.stop   written whole by another process that wants it
//                            stopped; it names the turn it is for
//
// A turn takes the conversation's mark (mark_turn) before it is prepared and
// lets go when its task ends: in this process a map of stop sources, across
// processes the lock file, so a second chat_send anywhere meets "a turn is
// already running in this conversation". The lock goes with the process
// that held it, so a crash never leaves a conversation marked. A lock that
// cannot be taken (the folder or the file refused, no flock) refuses the
// turn: one that ran unmarked could not be seen or stopped from elsewhere.
//
// A stop (the chat view's button, a delete) reaches a turn of this process
// through its stop source, and a turn of another process through the stop
// file, which the mark's watcher looks for a few times a second. A stop
// left for an earlier turn names that turn and stops no other, so a new
// turn never has to clear one away (and cannot erase one meant for it).
// Either way the run ends before its next request or tool call
// (agent/run.hpp). Stop files are read without blocking and only when they
// are regular files, and written through a temporary and a rename, so a
// FIFO or a link in their place holds nothing up.
#pragma once

#include "app/chat/chat_state.hpp"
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
ShellResult<std::shared_ptr<TurnMark>> mark_turn(AppState& state, ChatState& chat, const std::string& conversation);

// Asks the conversation's running turn to stop; false when none runs;
// unavailable when the stop cannot be written.
ShellResult<bool> request_turn_stop(AppState& state, ChatState& chat, const std::string& conversation);

// Whether a turn runs in the conversation, here or in another process.
bool turn_running(AppState& state, ChatState& chat, const std::string& conversation);

// Asks the conversation's running turn to stop (and one that starts while
// it waits) and waits until none runs: false when one still runs after
// `limit`; the error of request_turn_stop.
ShellResult<bool> stop_turn_and_wait(AppState& state, ChatState& chat, const std::string& conversation,
                                     std::chrono::milliseconds limit);

// The conversation's lock file goes (it is gone for good); only when no turn
// holds it.
void forget_turn_files(AppState& state, const std::string& conversation);

// The question id of chat_confirm that, refused, stops the conversation's
// running turn: {conversation, confirm: "stop", allow: false}.
inline constexpr std::string_view kStopTurnAnswer = "stop";

// How long a delete waits for the conversation's turn to stop.
inline constexpr std::chrono::seconds kTurnStopWait{60};

}  // namespace tarnelo::app::chat
