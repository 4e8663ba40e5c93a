// One messaging engine per account and state, and the way to hold it.
//
//   auto handle = messaging_engine(state, "https://home.example/");   // same handle with or without '/'
//   auto hold = EngineHold::take(*handle);                             // FIFO, then the account's flock
//   sync_conversation_records(hold->engine(), server, vault, conv, true);
//
// The state's engine map (`AppState::messaging_engines`) keys engines by the
// account text (URL without trailing '/') and never drops one. Commands run on pool threads, so the
// handle's lock is a plain FIFO lock that blocks the thread: callers hold it
// (through EngineHold) for all their engine work.
//
// Two processes on one data directory (the desktop and a headless --cmd),
// or two states of one, each hold an engine of the same account. A hold therefore also takes the
// flock "<data>/local.db.mls-{hash}.lock" and, once it has it, takes up the
// stored snapshot again when another process saved since; so neither
// overwrites the other's group state.
//
// The local state key is one 32-byte secret per device in the secret store
// ("mls-state-key", base64url without padding). It is made under the state's
// mutex and the flock "<data>/mls-state-key.lock", written, read back and
// used as read back, so concurrent first uses (also in two processes) agree.
#pragma once

#include "app/state/app_state.hpp"
#include "base/atomic_file.hpp"
#include "e2e/records.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tarnelo::app {

// Waiters are served in the order they asked.
class FifoMutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0, serving_ = 0;
};

struct MessagingHandle {
  std::unique_ptr<e2e::E2eEngine> engine;
  FifoMutex lock;
  std::filesystem::path lock_path;  // the account's flock between processes
};
using SharedEngine = std::shared_ptr<MessagingHandle>;

// The handle's lock and the account's flock, with the stored state taken up
// again when another process saved since this one last looked.
class EngineHold {
 public:
  static ShellResult<EngineHold> take(const SharedEngine& handle);
  EngineHold(EngineHold&&) noexcept = default;
  EngineHold& operator=(EngineHold&&) = delete;
  ~EngineHold();
  e2e::E2eEngine& engine() { return *handle_->engine; }

 private:
  EngineHold(SharedEngine handle, base::FileLock file) : handle_(std::move(handle)), file_(std::move(file)) {}
  SharedEngine handle_;
  base::FileLock file_;
};

// The account's engine, opened on first use; not_found "no account on
// {server}" without a server record of that exact URL.
ShellResult<SharedEngine> messaging_engine(AppState& state, std::string_view server);
// The second half of messaging_engine: certificate, open, register.
ShellResult<SharedEngine> open_messaging_engine(const e2e::StateKey& key, AppState& state, const std::string& account,
                                                const Prefs& settings);
// The device's state key, made on first use.
ShellResult<e2e::StateKey> local_state_key(AppState& state);
// bad_request "not base64url", internal "the MLS state key is not 32 bytes".
ShellResult<e2e::StateKey> decode_state_key(std::string_view text);

// The engine's server: the account's server JSON calls. A POST goes out on a
// connection of its own and is never resent (a second commit is another
// request). conflict stays Conflict; every other failure is Transport.
std::unique_ptr<e2e::MlsServer> new_mls_server(std::shared_ptr<AppState> state, std::string server);

}  // namespace tarnelo::app

namespace tarnelo::app {

// One account's messaging engine (app/devicelink/history.hpp).
class MessagingAccount;

// The engine of the account at `url` as the device link's history hand-over
// uses it, under the engine's hold (the link commands hand it down).
ShellResult<std::shared_ptr<MessagingAccount>> messaging_history_account(AppState& state, const std::string& url);

}  // namespace tarnelo::app
