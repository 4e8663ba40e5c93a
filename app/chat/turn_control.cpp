#include "app/chat/turn_control.hpp"

#include "app/chat/chat_state.hpp"
#include "base/atomic_file.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarnelo::app::chat {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTurnLog = "tarnelo_lib::commands::chat";
constexpr auto kStopLookEvery = std::chrono::milliseconds(200);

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

// The lock file taken without waiting. A file another process unlinked
// between our open and our lock is not the one others see: taken again.
LockTry take_lock(const fs::path& path, int& fd_out) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return LockTry::Failed;
    int r;
    do r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
      const bool held = errno == EWOULDBLOCK;
      ::close(fd);
      return held ? LockTry::Held : LockTry::Failed;
    }
    struct stat mine {}, named {};
    if (::fstat(fd, &mine) == 0 && ::stat(path.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
        mine.st_dev == named.st_dev) {
      fd_out = fd;
      return LockTry::Taken;
    }
    ::close(fd);
  }
  return LockTry::Failed;
}

// Whether another descriptor (another process) holds the lock. Only a file
// of its own counts: take_lock never locks through a link, so a link there
// is no turn's lock, whatever it points to.
bool turn_lock_held(const fs::path& path) {
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return false;
  auto lock = base::FileLock::on_descriptor(std::move(fd), false);
  return lock && !*lock;
}

}  // namespace

struct TurnMark::Parts {
  AppState& state;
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
    // A stop asked of this turn is answered: it ended.
    fs::remove(parts_->stop_file, ec);
    ::close(parts_->fd);
  }
  (void)chat_state(parts_->state).running_turns.write(
      [&](auto& running) { running.erase(parts_->conversation); });
}

ShellResult<std::shared_ptr<TurnMark>> mark_turn(AppState& state, const std::string& conversation) {
  auto stop = std::make_shared<std::stop_source>();
  auto inserted = chat_state(state).running_turns.write([&](auto& running) { return running.emplace(conversation, stop).second; });
  if (!inserted) return contracts::unexpected(contracts::internal_error("run lock"));
  if (!*inserted) return contracts::unexpected(contracts::conflict_error("a turn is already running in this conversation"));
  auto parts = std::make_unique<TurnMark::Parts>(TurnMark::Parts{state, conversation, lock_path(state, conversation),
                                                                 stop_path(state, conversation), -1, {}});
  // From here the mark owns the entry: dropping it on a failure removes it.
  std::error_code ec;
  fs::create_directories(turns_dir(state), ec);
  int fd = -1;
  switch (take_lock(parts->lock, fd)) {
    case LockTry::Taken:
      break;
    case LockTry::Held: {
      TurnMark released(std::move(parts), stop);
      return contracts::unexpected(contracts::conflict_error("a turn is already running in this conversation"));
    }
    case LockTry::Failed:
      // Without the folder the other processes cannot be asked; this
      // process still runs one turn at a time.
      log::warn(kTurnLog, "turn lock not taken", {{"conversation", conversation}, {"dir", turns_dir(state).string()}});
      break;
  }
  parts->fd = fd;
  if (fd >= 0) {
    // A stop left from an earlier turn that ended first is not for this one.
    fs::remove(parts->stop_file, ec);
    parts->watcher = std::jthread([stop, file = parts->stop_file](std::stop_token done) {
      while (!done.stop_requested()) {
        std::error_code e;
        if (fs::exists(file, e)) {
          stop->request_stop();
          return;
        }
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        cv.wait_for(l, done, kStopLookEvery, [] { return false; });
      }
    });
  }
  return std::make_shared<TurnMark>(std::move(parts), stop);
}

bool request_turn_stop(AppState& state, const std::string& conversation) {
  std::shared_ptr<std::stop_source> here;
  (void)chat_state(state).running_turns.read([&](const auto& running) {
    if (auto it = running.find(conversation); it != running.end()) here = it->second;
  });
  if (here) {
    here->request_stop();
    return true;
  }
  const fs::path lock = lock_path(state, conversation);
  if (!turn_lock_held(lock)) return false;
  // The turn runs in another process: its watcher sees the file.
  int fd = ::open(stop_path(state, conversation).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool turn_running(AppState& state, const std::string& conversation) {
  bool here = false;
  (void)chat_state(state).running_turns.read([&](const auto& running) { here = running.contains(conversation); });
  return here || turn_lock_held(lock_path(state, conversation));
}

bool wait_turn_end(AppState& state, const std::string& conversation, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (turn_running(state, conversation)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::error_code ec;
  fs::remove(stop_path(state, conversation), ec);
  return true;
}

void forget_turn_files(AppState& state, const std::string& conversation) {
  const fs::path lock = lock_path(state, conversation);
  int fd = -1;
  // Taken first: a turn that starts at this moment either holds it (and the
  // file stays) or finds a new one.
  if (take_lock(lock, fd) != LockTry::Taken) return;
  std::error_code ec;
  fs::remove(lock, ec);
  fs::remove(stop_path(state, conversation), ec);
  ::close(fd);
}

}  // namespace tarnelo::app::chat
