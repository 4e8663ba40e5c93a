// The chat's memory for the life of the program that owns it beside the
// application state, never stored: which server holds a server conversation
// (and with which endpoint), which device conversations have a turn running,
// the questions a running turn waits on, and the tasks of running turns and
// server turn readers.
//
// Tasks hold the application state alive (a shared handle) while they run.
// Each lock is held for one lookup, insert or removal, never across a
// request; a failed lock reads as empty and stores nothing.
#pragma once

#include "agent/confirm.hpp"
#include "agent/run.hpp"
#include "app/state/app_state.hpp"
#include "runtime/pool.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

namespace tarnelo::app::chat {

// Where a server conversation was found: the account's url as kept in the
// settings, and the conversation's endpoint id text (possibly empty).
struct ServerConversationPlace {
  std::string server;
  std::string endpoint;
  friend bool operator==(const ServerConversationPlace&, const ServerConversationPlace&) = default;
};

// The run a turn task makes: the agent's own, unless the program was given
// another (a test's scripted run).
using TurnRunner = std::function<tl::expected<agent::RunOutcome, agent::AgentError>(
    agent::RunInput, const agent::RunEnv&, agent::StepSender, std::stop_token)>;

struct ChatState {
  explicit ChatState(TurnRunner runner = {}) : turn_runner(std::move(runner)) {}

  const TurnRunner turn_runner;
  Guarded<std::map<std::string, ServerConversationPlace>> server_conversations{"server conversations lock"};
  // The device conversations with a turn running in this process, each
  // with the stop source of its run (turn_control.hpp).
  Guarded<std::map<std::string, std::shared_ptr<std::stop_source>>> running_turns{"run lock"};
  std::shared_ptr<agent::ConfirmRegistry> open_questions = std::make_shared<agent::ConfirmRegistry>();
  // Whether someone in this process answers the questions of a headless
  // run (a test's own sink does). Without it a headless turn asks nobody:
  // its questions are refused at once, as no other process can answer them.
  std::atomic<bool> headless_answers{false};
  // Names this program's temporaries of the stop files it writes for turns
  // running in other processes.
  std::atomic<unsigned> stop_files_written{0};
  // Declared last: torn down first, its tasks stopped and joined while the
  // rest is still whole.
  platform::runtime::TaskGroup tasks;
};

}  // namespace tarnelo::app::chat
