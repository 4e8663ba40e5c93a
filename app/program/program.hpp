// The program: what one run of the process holds above its open copies. The
// entry points load one (the headless run, the desktop shell, with load;
// tests load their own or make one around a state they loaded) and hand it
// to every command. It owns the application state and
// the services that live as long as the state, so no layer keeps a table of
// them keyed by a state's address.
//
// Threads: the program is made and ended on one thread; its services take
// their own locks and may be used from any thread while it lives.
#pragma once

#include "app/capture/chat_calls.hpp"
#include "app/chat/chat_state.hpp"
#include "app/keychain.hpp"
#include "app/push/push.hpp"
#include "app/state/app_state.hpp"
#include "contracts/events.hpp"

#include <filesystem>
#include <memory>

namespace tarnelo::app {

// What a test puts in place of a part of the program, given when the
// program is made; empty members leave the program's own parts.
struct Seams {
  // The run a chat turn makes (the agent's own by default).
  chat::TurnRunner turn_runner;
  // The device's push service (this platform has none).
  std::shared_ptr<PushService> push_service;
  // What capture_chat calls of the assistant chat (the chat's own commands).
  const capture::ChatCalls* chat_calls = nullptr;
};

class Program {
 public:
  // Loads the state on `data_dir` as a start does (app/start.hpp), with
  // `state_seams` in it, and makes the program around it with `seams`: what
  // an entry point does before its first command.
  static ShellResult<std::unique_ptr<Program>> load(const std::filesystem::path& data_dir,
                                                    std::shared_ptr<Keychain> keychain, contracts::EventSink sink,
                                                    bool headless, std::shared_ptr<Shell> shell = nullptr,
                                                    Seams seams = {}, StateSeams state_seams = {});

  // Around a state the caller loaded (with the seams it chose for it).
  explicit Program(SharedState state, Seams seams = {});
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program();

  AppState& state() const { return *state_; }
  const SharedState& shared_state() const { return state_; }
  chat::ChatState& chat() const { return *chat_; }
  DevicePush& push() const { return *push_; }
  // The chat calls a test gave for capture_chat; null: the chat's own.
  const capture::ChatCalls* capture_chat_calls() const { return capture_chat_calls_; }

 private:
  SharedState state_;
  const capture::ChatCalls* capture_chat_calls_;
  std::unique_ptr<DevicePush> push_;
  // After the state: ended first, its tasks (which hold the state) stopped
  // and joined while the state is still whole.
  std::unique_ptr<chat::ChatState> chat_;
};

}  // namespace tarnelo::app
