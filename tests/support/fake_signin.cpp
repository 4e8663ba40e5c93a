#include "support/fake_signin.hpp"

#include "support/fake_api.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace tarnelo::testing {

namespace {

}  // namespace

int loopback_listener(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

std::uint16_t unused_loopback_port() {
  std::uint16_t port = 0;
  int fd = loopback_listener(port);
  if (fd >= 0) ::close(fd);
  return port;
}

namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void set_size(int fd, std::uint16_t cols, std::uint16_t rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  ::ioctl(fd, TIOCSWINSZ, &ws);
}

}  // namespace

FakeSignin::FakeSignin(FakeServer& server, std::string token, const FakeApi* api)
    : token_(std::move(token)), api_(api) {
  server.ws_route(
      "/api/v1/providers/{id}/signin", [this](FakeWebSocket& socket) { run(socket); },
      [this](const FakeRequest& r) -> std::optional<FakeResponse> {
        if (!authorized(r)) return FakeResponse::error(401, "unauthorized", "no valid session");
        return std::nullopt;
      });
  server.route("DELETE", "/api/v1/providers/{id}/signin", [this](const FakeRequest& r) {
    if (!authorized(r)) return FakeResponse::error(401, "unauthorized", "no valid session");
    std::lock_guard l(m_);
    ended_.push_back(r.param("id"));
    cv_.notify_all();
    return FakeResponse::json(nlohmann::json::object());
  });
}

FakeSignin::~FakeSignin() = default;

bool FakeSignin::authorized(const FakeRequest& r) const {
  if (api_) return api_->authorize(r).has_value();
  return r.header("Authorization") == "Bearer " + token_;
}

void FakeSignin::set_behaviour(SigninBehaviour behaviour) {
  std::lock_guard l(m_);
  behaviour_ = std::move(behaviour);
}

std::vector<WsMessage> FakeSignin::frames() const {
  std::lock_guard l(m_);
  return frames_;
}

bool FakeSignin::wait_frame(const std::function<bool(const WsMessage&)>& pred, Millis timeout) const {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] {
    for (const auto& f : frames_)
      if (pred(f)) return true;
    return false;
  });
}

std::vector<std::string> FakeSignin::codes() const {
  std::lock_guard l(m_);
  return codes_;
}

bool FakeSignin::wait_codes(std::size_t n, Millis timeout) const {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] { return codes_.size() >= n; });
}

std::vector<std::string> FakeSignin::ended() const {
  std::lock_guard l(m_);
  return ended_;
}

int FakeSignin::open_sessions() const {
  std::lock_guard l(m_);
  return open_;
}

bool FakeSignin::wait_open_sessions(int n, Millis timeout) const {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] { return open_ == n; });
}

std::vector<std::string> FakeSignin::pongs() const {
  std::lock_guard l(m_);
  return pongs_;
}

void FakeSignin::run(FakeWebSocket& socket) {
  SigninBehaviour behaviour;
  {
    std::lock_guard l(m_);
    behaviour = behaviour_;
    ++open_;
  }
  cv_.notify_all();
  auto record = [&](const WsMessage& m) {
    std::lock_guard l(m_);
    frames_.push_back(m);
    cv_.notify_all();
  };
  // The terminal starts at the size of the first frame, which must say it.
  std::optional<WsMessage> first;
  while (!first) {
    first = socket.read(Millis(200));
    if (!first && socket.wait_closed(Millis(0))) break;
  }
  nlohmann::json size;
  if (first) {
    record(*first);
    size = first->text ? nlohmann::json::parse(first->data, nullptr, false) : nlohmann::json();
  }
  if (first && size.is_object() && size.value("type", "") == "resize") {
    if (behaviour.silent) {
      // Reads what comes and says nothing, until the client goes.
      while (!socket.wait_closed(Millis(0)))
        if (auto m = socket.read(Millis(200))) record(*m);
    } else {
      run_script(socket, size, behaviour);
    }
  }
  {
    std::lock_guard l(m_);
    --open_;
  }
  cv_.notify_all();
}

void FakeSignin::run_script(FakeWebSocket& socket, const nlohmann::json& first, const SigninBehaviour& behaviour) {
  if (behaviour.pings_and_junk) {
    socket.ping("are-you-there");
    for (const char* junk : {"not json", "[1,2]", R"({"type":"weather"})", R"({"type":"url","url":7})", "{\"type\":5}"})
      socket.send_text(junk);
    if (auto pong = socket.wait_pong(Millis(5000))) {
      std::lock_guard l(m_);
      pongs_.push_back(*pong);
    }
  }
  int to_fake[2], from_fake[2];
  if (::pipe2(to_fake, O_CLOEXEC) != 0) return;
  if (::pipe2(from_fake, O_CLOEXEC) != 0) return;
  winsize ws{};
  ws.ws_col = first.value("cols", 80);
  ws.ws_row = first.value("rows", 24);
  std::string port = std::to_string(unused_loopback_port());
  std::string script = std::string(TARNELO_SOURCE_DIR) + "/tests/support/fake_signin.py";
  int master = -1;
  pid_t child = ::forkpty(&master, nullptr, nullptr, &ws);
  if (child == 0) {
    // Gone with the test, however it ends (forkpty made it a session of its own).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Out of the way first: either pipe end may sit on 3 or 4 already.
    int report = ::fcntl(to_fake[1], F_DUPFD, 10), typed = ::fcntl(from_fake[0], F_DUPFD, 10);
    ::dup2(report, 3);
    ::dup2(typed, 4);
    // Nothing else goes with the script: in a test process the fake shares
    // its descriptors with the client, whose connection would otherwise stay
    // open in the script after the client closed it.
    if (::close_range(5, ~0U, 0) != 0)
      for (int fd = 5, n = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < n; ++fd) ::close(fd);
    const char* argv[] = {"/usr/bin/python3", script.c_str(), port.c_str(), behaviour.state.c_str(), nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(to_fake[1]);
  ::close(from_fake[0]);
  if (child < 0) {
    ::close(to_fake[0]);
    ::close(from_fake[1]);
    return;
  }

  std::atomic<bool> closing{false};
  // One frame at a time: the socket takes no second write while one is on
  // its way.
  std::mutex sending;
  auto send = [&](bool text, std::string_view data) {
    std::lock_guard l(sending);
    return text ? socket.send_text(data) : socket.send_binary(data);
  };
  // Terminal output, frame by frame as read.
  std::thread output([&] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      send(false, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  });
  // The script's reports, one JSON line each.
  std::thread reports([&] {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(to_fake[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        auto report = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
        pending.erase(0, nl + 1);
        std::string kind = report.is_object() ? report.value("kind", "") : "";
        if (kind == "url") {
          send(true, nlohmann::json{{"type", "url"}, {"url", report["url"]}}.dump());
          if (behaviour.close_after_url) {
            // A server that goes away mid-session: no close frame.
            closing = true;
            ::kill(child, SIGKILL);
            return;
          }
        } else if (kind == "code") {
          std::lock_guard l(m_);
          codes_.push_back(report.value("code", ""));
          cv_.notify_all();
        } else if (kind == "callbackResult") {
          report.erase("kind");
          report["type"] = "callbackResult";
          send(true, report.dump());
        }
      }
    }
  });

  int status = 0;
  bool exited = false;
  while (!exited) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      exited = true;
      break;
    }
    auto m = socket.read(Millis(50));
    if (!m) {
      if (socket.wait_closed(Millis(0))) break;
      continue;
    }
    {
      std::lock_guard l(m_);
      frames_.push_back(*m);
      cv_.notify_all();
    }
    if (!m->text) {
      write_all(master, m->data);
      continue;
    }
    auto frame = nlohmann::json::parse(m->data, nullptr, false);
    if (!frame.is_object()) continue;
    std::string type = frame.value("type", "");
    if (type == "resize") {
      set_size(master, frame.value("cols", 0), frame.value("rows", 0));
      ::kill(child, SIGWINCH);
    } else if (type == "code" && frame.contains("code")) {
      write_all(from_fake[1], nlohmann::json{{"code", frame["code"]}}.dump() + "\n");
    } else if (type == "callback" && frame.contains("query")) {
      write_all(from_fake[1], nlohmann::json{{"callback", frame["query"]}}.dump() + "\n");
    }
  }
  if (!exited) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ::close(from_fake[1]);
  // Both readers end with the script: its report pipe closes, and the
  // terminal reads its last output and then fails.
  reports.join();
  output.join();
  ::close(master);
  ::close(to_fake[0]);
  if (exited && !closing.load() && WIFEXITED(status)) {
    socket.send_text(nlohmann::json{{"type", "exit"}, {"code", WEXITSTATUS(status)}}.dump());
    socket.close(1000, {});
  }
}

}  // namespace tarnelo::testing
