// The loopback listener of a sign-in against hostile and careless clients on
// raw sockets, with the test playing the relay on the session channel and
// the time limits shortened.
#include "app/signin/callback.hpp"
#include "support/fake_signin.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace tarnelo::app::signin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Sends raw bytes to the listener over loopback TCP and checks the exact answer, how the
// connection ends, and what reaches the session channel. Each fixture test gets its own port,
// channel and running listener. A request that is no callback must be settled by the listener
// alone, while a valid one waits until the test, acting as the relay, takes the message from the
// channel and replies. Since ask() blocks until the connection closes, relay and client need
// separate threads. Events arrive from another thread and may follow the answer, so tests wait for
// them before looking.
int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the listener sends until it closes (or `limit` passes).
struct Reply {
  std::string bytes;
  // Stays false when the limit passes first, which tells a silent open connection from one closed
  // without a byte.
  bool closed = false;
};
Reply read_all(int fd, std::chrono::milliseconds limit = 20s) {
  Reply r;
  auto end = Clock::now() + limit;
  char buffer[4096];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    // At least 1 ms, because a negative timeout would make poll wait for ever and zero would make
    // it spin.
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed.
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return r;
}

// A refused connection gives an empty reply with closed still false. The send asks for no SIGPIPE,
// because the listener may close before the whole request is out and the signal would end the test
// program.
Reply ask(std::uint16_t port, const std::string& request) {
  int fd = dial(port);
  if (fd < 0) return {};
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  Reply r = read_all(fd);
  ::close(fd);
  return r;
}

// Linux lists one entry per live thread of the process here.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

const std::string kNotFound = http_answer(404, "Not Found", "Not found");

struct Listening : ::testing::Test {
  // Tests change these limits after SetUp has started the listener, so they take effect only if
  // the listener reads this object and not a copy made at the start.
  SigninTiming timing{3000ms, 3000ms};
  tarnelo::platform::runtime::TaskGroup tasks;
  std::shared_ptr<SessionChannel> channel = std::make_shared<SessionChannel>(kSessionChannelCapacity);
  // Guards events, which the listener's callback fills while the test reads.
  std::mutex m;
  std::vector<nlohmann::json> events;
  std::uint16_t port = tarnelo::testing::unused_loopback_port();
  std::shared_ptr<CallbackListener> listener;

  void SetUp() override {
    // "s1" is the state a callback must carry; "S" is the session name that shows up in the
    // events.
    listener = CallbackListener::start(port, std::string("s1"), "S", channel,
                                       [this](const nlohmann::json& e) {
                                         std::lock_guard l(m);
                                         events.push_back(e);
                                       },
                                       tasks, timing);
    ASSERT_TRUE(listener);
  }
  void TearDown() override {
    // The callback uses m and events, so the tasks must be joined before the fixture's members are
    // destroyed.
    listener.reset();
    tasks.stop_and_join();
  }
  std::string valid(const std::string& extra = {}) {
    return "GET /callback?code=c0de&state=s1" + extra + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  }
  // Returns quietly after ten seconds without an event, so callers check the list themselves.
  void wait_for_event() {
    auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      {
        std::lock_guard l(m);
        if (!events.empty()) return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // Plays the relay for one Callback: its query, answered with `reply`.
  std::optional<std::string> relay_once(const nlohmann::json& reply, std::chrono::milliseconds wait = 10s) {
    // A timeout and a message of another kind both give nullopt, and no reply is sent then.
    auto message = channel->recv({}, wait);
    if (!message) return std::nullopt;
    auto* callback = std::get_if<PaneCallback>(&*message);
    if (!callback) return std::nullopt;
    callback->reply->send(reply);
    return callback->query;
  }
};

}  // namespace

TEST_F(Listening, SilentOrEndlessHeadsAreClosedWithoutAByte) {
  timing.head_deadline = 300ms;
  // The second head has bare line feeds, not CRLF pairs, so it does not count as finished and runs
  // into the deadline like the empty one.
  for (const std::string& sent : {std::string(), std::string("GET /callback?code=1&state=s1 HTTP/1.1\n\n")}) {
    auto start = Clock::now();
    Reply r = ask(port, sent);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
    // A little under the 300 ms limit; a faster close would mean the listener reacted to the bytes
    // and not to the time.
    EXPECT_GE(Clock::now() - start, 250ms);
  }
  // Past 16384 bytes without a blank line: closed as soon as they are in,
  // long before the deadline.
  timing.head_deadline = 8000ms;
  auto start = Clock::now();
  // 14 characters of request line plus 16385 make 16399 bytes, past the 16384 limit.
  Reply r = ask(port, "GET /callback?" + std::string(16385, 'a'));
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
  // Below the 8000 ms deadline, so the size must have caused the close.
  EXPECT_LT(Clock::now() - start, 6000ms);
  // A first line without a space, or bytes that are not UTF-8: no answer.
  EXPECT_EQ(ask(port, "GET\r\n\r\n").bytes, "");
  // The byte FF occurs nowhere in valid UTF-8. It follows an otherwise complete request, so one
  // bad byte is enough to lose the answer.
  EXPECT_EQ(ask(port, valid() + "\xFF").bytes, "");
  EXPECT_EQ(channel->size(), 0u);
}

TEST_F(Listening, WhatIsNoCallbackGets404AndTheRealOneStillWorks) {
  // Method, path and state are matched exactly: lower case, a trailing slash or a full URL as
  // target are all refused.
  const std::vector<std::string> requests = {
      "POST /callback?code=1&state=s1 HTTP/1.1\r\n\r\n",
      "get /callback?code=1&state=s1 HTTP/1.1\r\n\r\n",
      "GET /callback/?code=1&state=s1 HTTP/1.1\r\n\r\n",
      "GET http://localhost:" + std::to_string(port) + "/callback?code=1&state=s1 HTTP/1.1\r\n\r\n",
      "GET /callback HTTP/1.1\r\n\r\n",
      "GET /callback? HTTP/1.1\r\n\r\n",
      // Someone else's GET: a wrong state, no state, a state only alike.
      "GET /callback?code=1&state=s2 HTTP/1.1\r\n\r\n",
      "GET /callback?code=1 HTTP/1.1\r\n\r\n",
      "GET /callback?code=1&state=s1x HTTP/1.1\r\n\r\n",
      "GET /callback?code=1&state=S1 HTTP/1.1\r\n\r\n",
  };
  for (const auto& request : requests) {
    Reply r = ask(port, request);
    EXPECT_EQ(r.bytes, kNotFound) << request;
    EXPECT_TRUE(r.closed);
  }
  EXPECT_EQ(channel->size(), 0u);
  {
    std::lock_guard l(m);
    EXPECT_TRUE(events.empty());
  }

  // No protocol version is still a callback; the query goes over as sent.
  std::thread relay([&] { EXPECT_EQ(relay_once({{"status", 302}}), "code=c%20de?x&state=s1"); });
  Reply r = ask(port, "GET /callback?code=c%20de?x&state=s1\r\n\r\n");
  relay.join();
  // The relay's 302 goes into the page and the event; the browser itself gets a plain 200.
  EXPECT_EQ(r.bytes, http_answer(200, "OK", signin_page_html({{"status", 302}}).second));
  wait_for_event();  // it follows the answer
  std::lock_guard l(m);
  ASSERT_EQ(events.size(), 1u);
  // The JSON library keeps object keys sorted, so comparing the dumped text is stable.
  EXPECT_EQ(events[0].dump(), R"({"kind":"callback","ok":true,"session":"S","status":302,"type":"signin"})");
}

TEST_F(Listening, OfFiftyCallbacksAtOnceOneIsRelayed) {
  std::atomic<int> conflicts{0};
  std::vector<std::thread> clients;
  // Sized up front so that each thread writes its own element without a lock or a reallocation.
  std::vector<Reply> replies(50);
  for (int i = 0; i < 50; ++i)
    clients.emplace_back([&, i] {
      replies[i] = ask(port, valid());
      if (replies[i].bytes.rfind("HTTP/1.1 409 Conflict\r\n", 0) == 0) ++conflicts;
    });
  // The relay answers once the others have all been turned away.
  auto message = channel->recv({}, 10s);
  ASSERT_TRUE(message);
  auto end = Clock::now() + 20s;
  while (conflicts.load() < 49 && Clock::now() < end) std::this_thread::sleep_for(10ms);
  // Holding the reply until now keeps the first callback pending while the other 49 arrive; an
  // earlier answer would close the port and leave late clients refused, not given a 409.
  std::get<PaneCallback>(*message).reply->send({{"status", 200}});
  for (auto& t : clients) t.join();
  EXPECT_EQ(conflicts.load(), 49);
  int signed_in = 0;
  for (const auto& r : replies) {
    if (r.bytes.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) ++signed_in;
    if (r.bytes.rfind("HTTP/1.1 409", 0) == 0) {
      EXPECT_EQ(r.bytes, http_answer(409, "Conflict",
                                     signin_page_html({{"error", "this sign-in already came back once"}}).second));
    }
  }
  EXPECT_EQ(signed_in, 1);
  EXPECT_EQ(channel->size(), 0u);
  // The listener is gone after the first answer: it closes right after the
  // answer's last byte, and reports the callback once it has.
  wait_for_event();
  {
    std::lock_guard l(m);
    EXPECT_EQ(events.size(), 1u);
  }
  // A refused connection shows that nothing listens on the port any more.
  EXPECT_EQ(dial(port), -1);
}

TEST_F(Listening, AFloodIsHeldTo128ConnectionsOnNoNewThread) {
  // Long enough that the silent connections are not closed by the deadline while they are being
  // counted.
  timing.head_deadline = 20000ms;
  // Let the listener's thread start before counting.
  Reply warm = ask(port, "GET /other HTTP/1.1\r\n\r\n");
  ASSERT_EQ(warm.bytes, kNotFound);
  const std::size_t threads = thread_count();
  std::vector<int> fds;
  for (int i = 0; i < 2000; ++i) {
    int fd = dial(port);
    if (fd >= 0) fds.push_back(fd);
  }
  EXPECT_GE(fds.size(), 1900u);
  // Those past 128 are closed at once; 128 silent ones stay open.
  auto end = Clock::now() + 20s;
  std::size_t closed = 0;
  while (Clock::now() < end) {
    closed = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      // These clients sent nothing and the listener writes nothing to them, so a readable socket
      // here means a closed one.
      if (::poll(&p, 1, 0) > 0) ++closed;
    }
    // If all 2000 connect, 1872 must be closed and 128 left open.
    if (closed >= fds.size() - kMaxConnections) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(closed, fds.size() - kMaxConnections);
  EXPECT_EQ(listener->open_connections(), kMaxConnections);
  // The peak also catches a brief excess that the current count would miss.
  EXPECT_LE(listener->peak_connections(), kMaxConnections);
  EXPECT_EQ(thread_count(), threads);
  for (int fd : fds) ::close(fd);
  end = Clock::now() + 20s;
  while (listener->open_connections() > 0 && Clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(listener->open_connections(), 0u);

  // The flood must leave the listener usable: it has served no callback yet, so a real one still
  // gets through.
  std::thread relay([&] { EXPECT_TRUE(relay_once({{"status", 200}})); });
  Reply r = ask(port, valid());
  relay.join();
  EXPECT_EQ(r.bytes.substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST_F(Listening, NoReplyIs502AtTheDeadline) {
  timing.reply_deadline = 400ms;
  // Declared outside the thread so that the message and its reply handle stay alive while the
  // listener waits; this is silence, not a relay that has gone.
  std::optional<PaneMessage> held;
  std::thread relay([&] { held = channel->recv({}, 10s); });  // takes it, never answers
  auto start = Clock::now();
  Reply r = ask(port, valid());
  relay.join();
  EXPECT_GE(Clock::now() - start, 350ms);
  EXPECT_EQ(r.bytes, http_answer(502, "Bad Gateway",
                                 signin_page_html({{"error", "Claude Code did not answer in time"}}).second));
  wait_for_event();
  std::lock_guard l(m);
  ASSERT_EQ(events.size(), 1u);
  // Without a reply there is no status to report, so the event has no such key.
  EXPECT_EQ(events[0].dump(), R"({"kind":"callback","ok":false,"session":"S","type":"signin"})");
}

TEST_F(Listening, WithTheRelayGoneTheAnswerIs502AtOnce) {
  timing.reply_deadline = 20000ms;
  channel->close();
  auto start = Clock::now();
  Reply r = ask(port, valid());
  // Half the 20-second reply deadline, so the answer must come from the closed channel and not
  // from the timer.
  EXPECT_LT(Clock::now() - start, 10000ms);
  EXPECT_EQ(r.bytes,
            http_answer(502, "Bad Gateway", signin_page_html({{"error", "the sign-in pane has closed"}}).second));
}

TEST(SigninListener, APortTakenOn127001MeansNoListener) {
  tarnelo::platform::runtime::TaskGroup tasks;
  std::uint16_t port = 0;
  // This socket holds the port and must stay open until start() has returned.
  int fd = tarnelo::testing::loopback_listener(port);
  ASSERT_GE(fd, 0);
  auto channel = std::make_shared<SessionChannel>(kSessionChannelCapacity);
  const SigninTiming timing;
  // A taken port is reported as a null pointer, the same result SetUp checks for.
  EXPECT_EQ(CallbackListener::start(port, std::nullopt, "S", channel, nullptr, tasks, timing), nullptr);
  ::close(fd);
}
