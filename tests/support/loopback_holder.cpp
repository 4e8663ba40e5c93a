#include "support/loopback_holder.hpp"

#include "support/process.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace tarnelo::testing {

namespace {

constexpr const char* kHolderScript = R"(
import json, os, socket, sys, time
parent = os.getppid()
port, count, expect, request = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
held = []
for _ in range(count):
    s = socket.socket()
    s.settimeout(5)
    try:
        s.connect(("127.0.0.1", port))
        held.append(s)
    except OSError:
        s.close()
answer = None
if request:
    data = b""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(request.encode())
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    except OSError:
        pass
    answer = data.decode("latin-1")
def count_closed():
    closed = 0
    for s in held:
        s.setblocking(False)
        try:
            if s.recv(1, socket.MSG_PEEK) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    return closed
deadline = time.monotonic() + 60
while count_closed() < expect and time.monotonic() < deadline:
    time.sleep(0.05)
time.sleep(1)
closed = count_closed()
print(json.dumps({"held": len(held), "closed": closed, "answer": answer}), flush=True)
# Ends with the test even when its kill never comes.
while os.getppid() == parent:
    time.sleep(0.2)
)";

const char* kOtherUser[] = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

}  // namespace

std::optional<std::string> other_user_unavailable() {
  if (::geteuid() != 0) return "the test does not run as root, so it cannot start a process as another user";
  std::vector<std::string> argv(std::begin(kOtherUser), std::end(kOtherUser));
  argv.push_back("/bin/true");
  auto r = run_process(argv);
  if (r.exit_code != 0) return "setpriv cannot switch to the user nobody here: " + r.err;
  return std::nullopt;
}

LoopbackHolder::LoopbackHolder(int port, int count, bool as_other_user, int expect_closed, const std::string& request) {
  std::vector<std::string> argv;
  if (as_other_user) argv.assign(std::begin(kOtherUser), std::end(kOtherUser));
  argv.insert(argv.end(), {"/usr/bin/python3", "-c", kHolderScript, std::to_string(port), std::to_string(count),
                              std::to_string(expect_closed), request});
  Child child = start_process(argv);
  pid_ = child.pid;
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (seen.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{child.out_fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(child.out_fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::close(child.out_fd);
  if (auto nl = seen.find('\n'); nl != std::string::npos)
    report_ = nlohmann::json::parse(seen.substr(0, nl), nullptr, false);
}

LoopbackHolder::~LoopbackHolder() {
  if (pid_ > 0) kill_child(pid_);
}

}  // namespace tarnelo::testing
