// Confirmations: a chat run asks the user before it deletes or moves a file.
//
//   run (tool call)                     chat_confirm command
//   ───────────────                     ────────────────────
//   id = new ULID; register (conv, id)
//   send confirm card on the steps  ──► UI shows it
//   wait ≤ timeout for the answer   ◄── answer_confirmation(conv, id, allow)
//   unregister id (always)
//
// Only an answer in time, naming the run's own conversation, with allow set
// lets the tool go on. An id is answered at most once; an unknown, late,
// repeated or other-conversation answer gets false ("no such open question").
// The registry's lock is held for one insert or take, never while waiting.
// Thread-safe.
#pragma once

#include "agent/run_types.hpp"

#include <runtime/channels.hpp>
#include <syncclient/events_steps.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace tarnelo::agent {

using syncclient::ChatStep;
using StepChannel = platform::runtime::Mpsc<ChatStep>;
using StepSender = std::shared_ptr<StepChannel>;

inline constexpr std::size_t kStepChannelCapacity = 64;
inline constexpr std::chrono::seconds kMaxConfirmWait{300};

class ConfirmRegistry {
 public:
  // False when no run waits for this id in this conversation (the entry stays then).
  bool answer_confirmation(std::string_view conversation, std::string_view id, bool allow);
  std::size_t open_questions() const;

 private:
  friend class Confirmer;
  using Slot = platform::runtime::OneShot<bool>;
  struct Entry {
    std::string conversation;
    Slot::Sender sender;
  };
  void insert(std::string id, std::string conversation, Slot::Sender sender);
  void remove(const std::string& id);

  mutable std::mutex m_;
  std::map<std::string, Entry, std::less<>> pending_;
};

enum class ConfirmAction : std::uint8_t { Move, Delete };

struct ConfirmRequest {
  VaultId vault;
  std::string path;
  std::optional<std::string> to;
  std::optional<std::uint32_t> rewrites;
  ConfirmAction action = ConfirmAction::Delete;
};

// How a question ended: the user allowed or denied it, or no answer came
// (the wait ran out, the run stopped, nobody listened).
enum class ConfirmAnswer : std::uint8_t { Allowed, Denied, Unanswered };

class Confirmer {
 public:
  // `run_end`: the run's own deadline; a question never waits past it, so
  // a question asked late in a run waits only for the time the run has
  // left. `stop`: the run's stop token, which ends the wait too.
  Confirmer(StepSender steps, std::shared_ptr<ConfirmRegistry> pending, std::chrono::seconds timeout,
            std::string conversation, std::optional<std::chrono::steady_clock::time_point> run_end = std::nullopt,
            std::stop_token stop = {})
      : steps_(std::move(steps)),
        pending_(std::move(pending)),
        timeout_(timeout),
        conversation_(std::move(conversation)),
        run_end_(run_end),
        stop_(std::move(stop)) {}

  // How the question ended. Blocks for at most the timeout and the time the
  // run has left.
  ConfirmAnswer ask(const ConfirmRequest& request, std::stop_token stop = {});
  // True only when the user allowed it in time.
  bool confirm(const ConfirmRequest& request, std::stop_token stop = {}) {
    return ask(request, std::move(stop)) == ConfirmAnswer::Allowed;
  }
  std::chrono::seconds timeout() const { return timeout_; }
  // How long a question asked now would wait.
  std::chrono::steady_clock::duration wait_now() const;

 private:
  StepSender steps_;
  std::shared_ptr<ConfirmRegistry> pending_;
  std::chrono::seconds timeout_;
  std::string conversation_;
  std::optional<std::chrono::steady_clock::time_point> run_end_;
  std::stop_token stop_;
};

}  // namespace tarnelo::agent
