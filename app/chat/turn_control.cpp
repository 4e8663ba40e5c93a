#include "app/chat/turn_control.hpp"

#include "app/chat/chat_state.hpp"
#include "base/atomic_file.hpp"
#include "base/fd.hpp"
#include "base/try.hpp"
#include "contracts/ids.hpp"
#include "base/log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarnelo::app::chat {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTurnLog = "tarnelo_lib::commands::chat";
constexpr auto kStopLookEvery = std::chrono::milliseconds(200);
// How long a stop waits for a turn that has just taken its lock to name itself.
constexpr auto kTurnIdWait = std::chrono::seconds(1);

// The files' base name: the id itself when it is plain letters and digits
// (every id this device makes is), else its bytes in hex.
std::string turn_file_base(const std::string& conversation) {
  bool plain = !conversation.empty() && conversation.size() <= 64;
  for (char c : conversation)
    plain = plain && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
  if (plain) return conversation;
  static const char* hex = "0123456789abcdef";
  std::string out = "x";
  for (unsigned char c : conversation.substr(0, 64)) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

fs::path turns_dir(const AppState& state) { return state.data_dir / "turns"; }
fs::path lock_path(const AppState& state, const std::string& conversation) {
  return turns_dir(state) / (turn_file_base(conversation) + ".lock");
}
fs::path stop_path(const AppState& state, const std::string& conversation) {
  return turns_dir(state) / (turn_file_base(conversation) + ".stop");
}

enum class LockTry { Taken, Held, Failed };

// The lock file taken without waiting; `error` says why it failed. Only a
// regular file of its own counts: a link is never followed, a FIFO or a
// device never locked. A file another process unlinked between our open and
// our lock is not the one others see: taken again.
LockTry take_lock(const fs::path& path, int& fd_out, int& error) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
      error = errno;
      return LockTry::Failed;
    }
    struct stat mine {}, named {};
    const bool stated = ::fstat(fd, &mine) == 0;
    if (!stated || !S_ISREG(mine.st_mode)) {
      error = stated ? EINVAL : errno;
      ::close(fd);
      return LockTry::Failed;
    }
    int r;
    do r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
      error = errno;
      const bool held = errno == EWOULDBLOCK;
      ::close(fd);
      return held ? LockTry::Held : LockTry::Failed;
    }
    if (::stat(path.c_str(), &named) == 0 && mine.st_ino == named.st_ino && mine.st_dev == named.st_dev) {
      fd_out = fd;
      return LockTry::Taken;
    }
    ::close(fd);
  }
  error = EAGAIN;
  return LockTry::Failed;
}

// The running turn's id in its lock file, for its stops.
bool publish_turn_id(int fd, std::string_view id) {
  if (::ftruncate(fd, 0) != 0) return false;
  return ::pwrite(fd, id.data(), id.size(), 0) == static_cast<ssize_t>(id.size());
}

// Whether another descriptor (another process) holds the lock. Only a file
// of its own counts: take_lock never locks through a link, so a link there
// is no turn's lock, whatever it points to.
bool turn_lock_held(const fs::path& path) {
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto lock = base::FileLock::on_descriptor(std::move(fd), false);
  return lock && !*lock;
}

// The id a turn's file holds (its lock file, a stop), or nothing.
std::optional<std::string> turn_id_in(const fs::path& path) {
  auto text = base::read_regular_file(path, 64);
  if (!text || !contracts::Ulid::parse(*text)) return std::nullopt;
  return std::move(*text);
}

// The id of the turn another process runs in the conversation: nothing when
// none runs; the empty text when it names none (a build that wrote none).
// A turn that has just taken its lock names itself a moment later.
std::optional<std::string> other_turn_id(const fs::path& lock) {
  const auto until = std::chrono::steady_clock::now() + kTurnIdWait;
  for (;;) {
    if (!turn_lock_held(lock)) return std::nullopt;
    if (auto id = turn_id_in(lock)) return id;
    if (std::chrono::steady_clock::now() >= until) return std::string();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The stop for the turn `id`, written whole: whatever stood in its place (a
// FIFO, a link) is replaced, never opened.
ShellResult<void> write_stop(ChatState& chat, const fs::path& stop, const std::string& id) {
  base::AtomicWriteOptions options;
  options.follow_links = false;
  options.temp_name = stop.filename().string() + "." + std::to_string(::getpid()) + "." +
                      std::to_string(chat.stop_files_written.fetch_add(1)) + ".tmp";
  if (auto written = base::write_file_atomic(stop, id, options); !written)
    return contracts::unexpected(
        contracts::unavailable_error("the turn running in this conversation cannot be asked to stop: " + written.error().text));
  return {};
}

// Asks once: true when a turn runs and was asked; `asked` is the id the
// stop file was last written for.
ShellResult<bool> ask_stop(AppState& state, ChatState& chat, const std::string& conversation,
                           std::optional<std::string>& asked) {
  std::shared_ptr<std::stop_source> here;
  (void)chat.running_turns.read([&](const auto& running) {
    if (auto it = running.find(conversation); it != running.end()) here = it->second;
  });
  if (here) {
    here->request_stop();
    return true;
  }
  auto id = other_turn_id(lock_path(state, conversation));
  if (!id) return false;
  if (asked == *id && !id->empty()) return true;
  // The turn runs in another process: its watcher sees the file.
  auto written = write_stop(chat, stop_path(state, conversation), *id);
  TARNELO_TRY(written);
  asked = std::move(*id);
  return true;
}

}  // namespace

struct TurnMark::Parts {
  ChatState& chat;
  std::string conversation;
  fs::path lock;
  fs::path stop_file;
  int fd = -1;
  std::jthread watcher;
};

TurnMark::TurnMark(std::unique_ptr<Parts> parts, std::shared_ptr<std::stop_source> stop)
    : parts_(std::move(parts)), stop_(std::move(stop)) {}

TurnMark::~TurnMark() {
  if (!parts_) return;
  if (parts_->watcher.joinable()) {
    parts_->watcher.request_stop();
    parts_->watcher.join();
  }
  std::error_code ec;
  if (parts_->fd >= 0) {
    // A stop asked of this turn is answered: it ended. While the lock is
    // held no later turn exists, so whatever stop is there is this turn's
    // or an older one's.
    fs::remove(parts_->stop_file, ec);
    // Its id goes with it: a stop asked while the next turn takes the lock
    // waits for that turn's id instead of naming this one.
    (void)::ftruncate(parts_->fd, 0);
    ::close(parts_->fd);
  }
  (void)parts_->chat.running_turns.write([&](auto& running) { running.erase(parts_->conversation); });
}

ShellResult<std::shared_ptr<TurnMark>> mark_turn(AppState& state, ChatState& chat, const std::string& conversation) {
  auto stop = std::make_shared<std::stop_source>();
  auto inserted = chat.running_turns.write([&](auto& running) { return running.emplace(conversation, stop).second; });
  if (!inserted) return contracts::unexpected(contracts::internal_error("run lock"));
  if (!*inserted) return contracts::unexpected(contracts::conflict_error("a turn is already running in this conversation"));
  auto parts = std::make_unique<TurnMark::Parts>(
      TurnMark::Parts{chat, conversation, lock_path(state, conversation), stop_path(state, conversation), -1, {}});
  // From here the mark owns the entry: dropping it on a failure removes it.
  std::error_code ec;
  fs::create_directories(turns_dir(state), ec);
  int fd = -1;
  int error = 0;
  const LockTry taken = take_lock(parts->lock, fd, error);
  if (taken == LockTry::Held) {
    TurnMark released(std::move(parts), stop);
    return contracts::unexpected(contracts::conflict_error("a turn is already running in this conversation"));
  }
  const std::string id = contracts::Ulid::generate().str();
  if (taken == LockTry::Taken && !publish_turn_id(fd, id)) {
    error = errno;
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    // Unmarked, the turn could be neither seen nor stopped from another
    // process: a delete there would answer while it wrote on.
    log::warn(kTurnLog, "turn lock not taken", {{"conversation", conversation}, {"dir", turns_dir(state).string()}});
    TurnMark released(std::move(parts), stop);
    return contracts::unexpected(contracts::unavailable_error(
        "the turn cannot start: its lock in " + turns_dir(state).string() +
        " cannot be taken (" + std::system_category().message(error) + "); nothing was sent"));
  }
  parts->fd = fd;
  parts->watcher = std::jthread([stop, id, file = parts->stop_file](std::stop_token done) {
    while (!done.stop_requested()) {
      // Only a stop that names this turn is for it.
      if (turn_id_in(file) == id) {
        stop->request_stop();
        return;
      }
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      cv.wait_for(l, done, kStopLookEvery, [] { return false; });
    }
  });
  return std::make_shared<TurnMark>(std::move(parts), stop);
}

ShellResult<bool> request_turn_stop(AppState& state, ChatState& chat, const std::string& conversation) {
  std::optional<std::string> asked;
  return ask_stop(state, chat, conversation, asked);
}

bool turn_running(AppState& state, ChatState& chat, const std::string& conversation) {
  bool here = false;
  (void)chat.running_turns.read([&](const auto& running) { here = running.contains(conversation); });
  return here || turn_lock_held(lock_path(state, conversation));
}

ShellResult<bool> stop_turn_and_wait(AppState& state, ChatState& chat, const std::string& conversation,
                                     std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::optional<std::string> asked;
  for (;;) {
    // Asked again each time: a turn that started meanwhile is stopped too.
    auto running = ask_stop(state, chat, conversation, asked);
    TARNELO_TRY(running);
    if (!*running) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void forget_turn_files(AppState& state, const std::string& conversation) {
  const fs::path lock = lock_path(state, conversation);
  int fd = -1;
  int error = 0;
  // Taken first: a turn that starts at this moment either holds it (and the
  // file stays) or finds a new one.
  if (take_lock(lock, fd, error) != LockTry::Taken) return;
  std::error_code ec;
  fs::remove(lock, ec);
  fs::remove(stop_path(state, conversation), ec);
  ::close(fd);
}

}  // namespace tarnelo::app::chat
