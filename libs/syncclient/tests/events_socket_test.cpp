// The events socket against the loopback fake server (and two raw listeners
// that misbehave on purpose): the upgrade request, frames, pings, back-off,
// 401, back-pressure, a consumer that goes away and a silent connection.
#include "syncclient/events_socket.hpp"

#include "base/log.hpp"
#include "support/fake_server.hpp"
#include "support/fake_vaults.hpp"
#include "support/process.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

using namespace tarnelo::syncclient;
using namespace std::chrono_literals;
using tarnelo::platform::runtime::Mpsc;
using tarnelo::testing::FakeEvents;
using tarnelo::testing::FakeServer;
using tarnelo::testing::Fault;
using tarnelo::testing::FakeWebSocket;
namespace tlog = tarnelo::log;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

// Dereferenced without a check while the program starts, so the text has to remain a valid vault
// id.
const VaultId kVault = *VaultId::parse("01HZX3K9Q2W8E7R6T5Y4V3J2N1");

std::string vault_frame(int n) {
  // A distinct, valid event per n: the peer name carries the number.
  return R"({"type":"tunnel","peer":"p)" + std::to_string(n) + R"(","state":"up"})";
}

// Throws std::bad_variant_access if the event is of another kind, which fails the test that asked.
std::string peer_of(const WsEvent& e) { return std::get<WsEvent::Tunnel>(e.event).peer; }

// Log lines of syncclient::events written while it lives.
class LogCapture {
 public:
  // The filter and the log file belong to the whole process, so two captures must not overlap. The
  // tests create theirs before the Runner, so that the run's thread has been joined by the time
  // the capture is taken down.
  LogCapture() {
    tlog::set_filter(*tlog::Filter::parse("syncclient::events=debug,warn"));
    tlog::set_stderr_enabled_for_tests(false);
    tlog::install_log_file(dir_.path());
  }
  // The log file is detached here, in the body, because dir_ is destroyed only after the body has
  // run and takes the folder with it.
  ~LogCapture() {
    tlog::remove_log_file();
    tlog::set_filter(tlog::Filter::from_env_value(std::getenv("TARNELO_LOG")));
    tlog::set_stderr_enabled_for_tests(true);
  }
  // Reads the file from the start at every call. A file that cannot be opened gives an empty list;
  // a line that is not whole JSON throws.
  std::vector<nlohmann::json> lines() const {
    std::ifstream in(dir_.path() / "logs" / "tarnelo.log");
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::size_t count(std::string_view level, std::string_view message) const {
    std::size_t n = 0;
    for (const auto& l : lines())
      if (l["level"] == level && l["fields"]["message"] == message) ++n;
    return n;
  }

 private:
  tarnelo::testing::TempDir dir_;
};

// A run on a thread of its own, with its waits recorded and shortened.
struct Runner {
  // The back-pressure test counts on this capacity of 64.
  std::shared_ptr<Mpsc<WsEvent>> channel = std::make_shared<Mpsc<WsEvent>>(64);
  std::mutex m;
  std::vector<Millis> waits;
  std::atomic<bool> ended{false};
  std::function<void(bool)> on_link;
  // Declared last so that it is destroyed first: the jthread asks for a stop and joins while the
  // channel, the mutex and the list of waits, which the run still uses, are alive. A test may
  // therefore return early without stopping the run itself.
  std::jthread thread;

  // Set on_link before calling this, since it is copied into the run here. The ASSERT below leaves
  // only this function: on a failure the test goes on without a thread.
  void start(std::string base, std::function<std::string()> token, EventsClientOptions options = {},
             std::function<std::string(const std::string&)> resolve = {}) {
    auto client = build_events_client(options);
    ASSERT_TRUE(client);
    EventsRun run;
    run.vault = kVault;
    run.base = std::move(base);
    run.resolve = std::move(resolve);
    run.token = std::move(token);
    run.client = *client;
    run.channel = channel;
    run.on_link = on_link;
    // The run asks for its waits through this hook, so tests can check the exact back-off without
    // sitting through it: a wait of 60000 ms is recorded as such and lasts 60 ms. The lock is
    // released before sleeping, so recorded() is not held up by a wait in progress.
    run.timing.sleep = [this](std::stop_token st, Millis d) {
      {
        std::lock_guard l(m);
        waits.push_back(d);
      }
      // One real millisecond per second asked for.
      return tarnelo::platform::runtime::sleep_for(st, std::chrono::microseconds(d.count()));
    };
    thread = std::jthread([this, run = std::move(run)](std::stop_token st) mutable {
      // Returns only when the run is over, so `ended` means that the run finished by itself or was
      // stopped, not merely that its connection closed.
      run_events_socket(std::move(run), st);
      ended = true;
    });
  }
  std::vector<Millis> recorded() {
    std::lock_guard l(m);
    return waits;
  }
  // A wait is recorded before it is slept, so this returns once the n-th wait has begun, not when
  // it is over.
  bool wait_waits(std::size_t n, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (recorded().size() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  bool wait_ended(std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    // Read once more after the loop, so a run that ends just at the limit still counts as ended.
    return ended;
  }
};

std::vector<Millis> waits_in_seconds(std::initializer_list<int> s) {
  std::vector<Millis> out;
  for (int v : s) out.push_back(Millis(v * 1000));
  return out;
}

// A listener that accepts TCP connections and hands each to `serve` on its
// own thread; counts them.
class RawListener {
 public:
  // Port 0 lets the system choose a free port. The acceptor is already listening when the
  // constructor returns, so base() can be used at once, even before the thread reaches its first
  // accept.
  explicit RawListener(std::function<void(tcp::socket&)> serve)
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)), serve_(std::move(serve)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        // Checked before counting, so the connection the destructor makes to wake this loop is
        // neither counted nor served.
        if (ec || stopping_) return;
        ++accepted_;
        workers_.emplace_back([this, s = std::move(s)]() mutable { serve_(s); });
      }
    });
  }
  // The order matters: the flag is set before the waking connection is made, and the accept thread
  // is joined before the workers are walked, because that thread adds to the list. The workers are
  // joined too, so a `serve` that waits for something must be released before this runs, or it
  // blocks forever.
  ~RawListener() {
    stopping_ = true;
    // Wake the blocking accept with a connection of our own.
    boost::system::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
    acceptor_.close(ec);
    for (auto& w : workers_) w.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::function<void(tcp::socket&)> serve_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  unsigned short port_ = 0;
};

}  // namespace

TEST(EventsSocket, UpgradeRequestTargetHeadersAndKeys) {
  // Slashes at the end of the base are dropped, a path in it is kept, and without a vault there is
  // no query at all.
  EXPECT_EQ(events_url("http://h:1//", kVault), "http://h:1/api/v1/events?vault=" + kVault.str());
  EXPECT_EQ(events_url("https://h/base/", std::nullopt), "https://h/base/api/v1/events");

  FakeServer server;
  FakeEvents events(server);
  events.push(FakeEvents::frames_then_close({}), false);
  LogCapture logs;
  Runner r;
  r.start(server.base_url() + "//", [] { return "tok-1"; });
  // Two connections are needed because the keys of two upgrade requests are compared below.
  ASSERT_TRUE(events.wait_connections(2, 5s));
  r.thread.request_stop();
  r.thread.join();

  auto reqs = server.requests("GET", "/api/v1/events");
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v1/events?vault=" + kVault.str());
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].header("sec-websocket-version"), "13");
  EXPECT_FALSE(reqs[0].header("origin"));
  EXPECT_FALSE(reqs[0].header("sec-websocket-protocol"));
  auto k1 = reqs[0].header("sec-websocket-key").value_or("");
  auto k2 = reqs[1].header("sec-websocket-key").value_or("");
  // A key is 16 random bytes in base64, which is 24 characters with the padding. It has to differ
  // between connections.
  EXPECT_EQ(k1.size(), 24u);
  EXPECT_EQ(k2.size(), 24u);
  EXPECT_NE(k1, k2);
  // After a connection that closed, the wait is the first back-off.
  ASSERT_FALSE(r.recorded().empty());
  EXPECT_EQ(r.recorded()[0], Millis(1000));
  EXPECT_GE(logs.count("DEBUG", "events socket connected"), 1u);
  EXPECT_GE(logs.count("DEBUG", "events socket closed"), 1u);
  // The run closed its channel when it ended.
  EXPECT_TRUE(r.channel->closed());
}

TEST(EventsSocket, DeliversParsedEventsInOrderAndAnswersPings) {
  FakeServer server;
  FakeEvents events(server);
  std::atomic<bool> pong_ok{false};
  events.push([&](FakeWebSocket& ws) {
    // The pong must carry the ping's payload back. The result is stored before any text frame is
    // sent, so it is settled by the time the first event reaches the test.
    ws.ping("abc");
    pong_ok = ws.wait_pong(2000ms) == std::optional<std::string>("abc");
    // Of the frames from here on only three are events: p1, p2 with a newline after it, and p4.
    // Text that is not JSON, a binary frame even with valid content, characters after the object
    // and an unknown type are skipped, and none of them ends the connection.
    ws.send_text("not json");
    ws.send_binary(vault_frame(0));
    ws.send_text(vault_frame(1));
    ws.send_text(vault_frame(2) + "\n");
    ws.send_text(vault_frame(3) + "x");
    ws.send_text(R"({"type":"Ping"})");
    ws.send_text(vault_frame(4));
  });
  Runner r;
  r.start(server.base_url(), [] { return "t"; });
  std::vector<std::string> got;
  while (got.size() < 3) {
    auto e = r.channel->recv({}, 5s);
    ASSERT_TRUE(e);
    got.push_back(peer_of(*e));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"p1", "p2", "p4"}));
  EXPECT_TRUE(pong_ok);
  // Nothing may follow p4, so a skipped frame has not turned up late either.
  EXPECT_FALSE(r.channel->recv({}, 100ms));
}

TEST(EventsSocket, AnOversizedFrameEndsTheConnectionNotTheRun) {
  FakeServer server;
  FakeEvents events(server);
  events.push([&](FakeWebSocket& ws) {
    // A valid event padded past the limit, then one that is never read.
    std::string big = vault_frame(1);
    // The spaces go in after the opening brace, where JSON allows them, so the size is the only
    // reason to refuse this frame.
    big.insert(1, std::string(kMaxEventMessageBytes, ' '));
    ws.send_text(big);
    ws.send_text(vault_frame(2));
  });
  // Served to the second connection. Had the first one lived on, p2 would have arrived before p3.
  events.push(FakeEvents::frames({vault_frame(3)}));
  Runner r;
  r.start(server.base_url(), [] { return "t"; });
  auto e = r.channel->recv({}, 10s);
  ASSERT_TRUE(e);
  EXPECT_EQ(peer_of(*e), "p3");
}

TEST(EventsSocket, UnauthorizedGivesUpAfterOneWarning) {
  FakeServer server;
  FakeEvents events(server);
  server.add_fault("GET", "/api/v1/events", Fault::answer(401, R"({"error":{"code":"unauthorized","message":"x"}})"));
  LogCapture logs;
  Runner r;
  r.start(server.base_url(), [] { return "stale"; });
  ASSERT_TRUE(r.wait_ended());
  // The token reads the same after the renewal wait, so the refused request is not repeated. The
  // next test shows the other case, where a changed token leads to a second request.
  EXPECT_EQ(server.requests("GET", "/api/v1/events").size(), 1u);
  EXPECT_EQ(logs.count("WARN", "events socket unauthorized; giving up"), 1u);
  for (const auto& l : logs.lines())
    if (l["level"] == "WARN") {
      EXPECT_EQ(l["fields"]["error"], "events socket refused");
    }
  // Only the renewal wait, no back-off retries.
  EXPECT_EQ(r.recorded(), (std::vector<Millis>{Millis(30'000)}));
  EXPECT_TRUE(r.channel->closed());
}

TEST(EventsSocket, ARenewedTokenIsTriedAfterA401) {
  FakeServer server;
  FakeEvents events(server);
  server.add_fault("GET", "/api/v1/events", Fault::answer(401), 1);
  events.push(FakeEvents::frames({vault_frame(7)}));
  std::atomic<int> reads{0};
  Runner r;
  // The first read gives the old token and later reads the new one, as if it had been renewed
  // during the wait.
  r.start(server.base_url(), [&] { return ++reads == 1 ? std::string("old") : std::string("new"); });
  auto e = r.channel->recv({}, 5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(peer_of(*e), "p7");
  auto reqs = server.requests("GET", "/api/v1/events");
  // Exactly two: the refused one and the one that connected, which stays open after its frame.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer old");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer new");
}

TEST(EventsSocket, BackOffDoublesToSixtySecondsAndResetsAfterAConnection) {
  EXPECT_EQ(next_backoff(Millis(1000)), Millis(2000));
  // Doubling gives 64 s, which is cut to the ceiling of 60 s.
  EXPECT_EQ(next_backoff(Millis(32'000)), Millis(60'000));
  EXPECT_EQ(next_backoff(Millis(60'000)), Millis(60'000));

  {
    FakeServer server;
    FakeEvents events(server);
    server.add_fault("GET", "/api/v1/events", Fault::answer(503));
    LogCapture logs;
    Runner r;
    r.start(server.base_url(), [] { return "t"; });
    ASSERT_TRUE(r.wait_waits(8));
    r.thread.request_stop();
    r.thread.join();
    auto w = r.recorded();
    // The run may have recorded a further wait before the stop reached it, so only the first eight
    // are compared.
    w.resize(8);
    EXPECT_EQ(w, waits_in_seconds({1, 2, 4, 8, 16, 32, 60, 60}));
    EXPECT_GE(logs.count("DEBUG", "events socket unavailable"), 8u);
    bool texts_ok = false;
    for (const auto& l : logs.lines())
      if (l["fields"]["message"] == "events socket unavailable")
        texts_ok = l["fields"]["error"] == "server answered 503 (no error code): events socket: no upgrade";
    EXPECT_TRUE(texts_ok);
  }
  {
    // 403, 403, a connection that closes, 403: 1, 2, then 1 again, 2.
    FakeServer server;
    FakeEvents events(server);
    // The last argument picks the request to refuse: the first, the second and the fourth. The
    // third gets through to the script pushed below, connects and is closed, which is what puts
    // the back-off back to one second.
    server.add_fault("GET", "/api/v1/events", Fault::answer(403), 1);
    server.add_fault("GET", "/api/v1/events", Fault::answer(403), 2);
    server.add_fault("GET", "/api/v1/events", Fault::answer(403), 4);
    events.push(FakeEvents::frames_then_close({}), false);
    Runner r;
    r.start(server.base_url(), [] { return "t"; });
    ASSERT_TRUE(r.wait_waits(4));
    r.thread.request_stop();
    r.thread.join();
    auto w = r.recorded();
    w.resize(4);
    EXPECT_EQ(w, waits_in_seconds({1, 2, 1, 2}));
  }
}

// The run says when its server went and when it is back: a connection that
// ends is lost, and the next one made (after a refused attempt too) is back;
// the first connection, made at the first try, is not told.
TEST(EventsSocket, ALostAndARegainedConnectionAreTold) {
  FakeServer server;
  FakeEvents events(server);
  // Refuses the second request. An attempt that fails while the server is already known to be gone
  // must not be told a second time.
  server.add_fault("GET", "/api/v1/events", Fault::answer(403), 2);
  events.push(FakeEvents::frames_then_close({}), false);
  events.push(FakeEvents::frames_then_close({}), false);
  // The third connection stays open, so the list ends with `true` and does not grow while the test
  // reads it.
  events.set_default(FakeEvents::frames({}), true);
  std::mutex m;
  std::vector<bool> told;
  Runner r;
  // Called on the run's thread, hence the lock. The mutex and the list are declared before the
  // Runner, so they outlive that thread.
  r.on_link = [&](bool connected) {
    std::lock_guard l(m);
    told.push_back(connected);
  };
  r.start(server.base_url(), [] { return "t"; });
  ASSERT_TRUE(events.wait_connections(3, 5s));
  auto seen = [&] {
    std::lock_guard l(m);
    return told;
  };
  // The server can count a connection before the client has reported it, so the number of
  // connections is not enough to go by; wait for the fourth report as well.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (seen().size() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  r.thread.request_stop();
  r.thread.join();
  // Closed; 403 (nothing new); connected and closed; connected and held.
  EXPECT_EQ(seen(), (std::vector<bool>{false, true, false, true}));
}

TEST(EventsSocket, BaseAndTokenAreReadAnewForEachAttempt) {
  FakeServer server;
  FakeEvents events(server);
  // Every connection closes at once, so the run keeps making new attempts.
  events.set_default(FakeEvents::frames_then_close({}), false);
  // Counts the reads of the token. That the third request carries tok3 shows one read for each
  // attempt, neither fewer nor more.
  std::atomic<int> n{0};
  Runner r;
  // The stored URL is unreachable; the resolver routes it to the fake.
  r.start("http://192.0.2.1:9", [&] { return "tok" + std::to_string(++n); }, {},
          [&](const std::string& stored) {
            EXPECT_EQ(stored, "http://192.0.2.1:9");
            // The slash at the end must not end up doubled in the request's path.
            return server.base_url() + "/";
          });
  ASSERT_TRUE(events.wait_connections(3, 5s));
  r.thread.request_stop();
  r.thread.join();
  auto reqs = server.requests("GET", "/api/v1/events");
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok1");
  EXPECT_EQ(reqs[2].header("authorization"), "Bearer tok3");
}

TEST(EventsSocket, AFullChannelStopsTheReadingUntilTheConsumerTakesOne) {
  FakeServer server;
  FakeEvents events(server);
  std::vector<std::string> frames;
  // More frames than the channel's 64 places, so the run has to stop reading with 36 still to
  // come.
  for (int i = 0; i < 100; ++i) frames.push_back(vault_frame(i));
  events.push(FakeEvents::frames(frames));
  Runner r;
  r.start(server.base_url(), [] { return "t"; });
  auto until = std::chrono::steady_clock::now() + 5s;
  while (r.channel->size() < 64 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  // Time for a reader that does not stop to show itself, by dropping or replacing events that are
  // already queued.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.channel->size(), 64u);
  auto first = r.channel->recv({}, 1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(peer_of(*first), "p0");
  // Room for one: exactly one more frame is read.
  until = std::chrono::steady_clock::now() + 5s;
  while (r.channel->size() < 64 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.channel->size(), 64u);
  // The real proof: p1 to p99 arrive without a gap and in order, so nothing was lost while the
  // channel was full.
  for (int i = 1; i < 100; ++i) {
    auto e = r.channel->recv({}, 5s);
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(peer_of(*e), "p" + std::to_string(i));
  }
}

TEST(EventsSocket, AConsumerThatIsGoneGetsACloseFrameAndEndsTheRun) {
  FakeServer server;
  FakeEvents events(server);
  std::atomic<bool> closed_by_client{false};
  // Not atomic, although the script writes it on the server's side. The test reads it only after
  // server.stop().
  std::optional<std::uint16_t> code;
  std::atomic<bool> go{false};
  events.push(
      [&](FakeWebSocket& ws) {
        while (!go) std::this_thread::sleep_for(2ms);
        ws.send_text(vault_frame(1));
        closed_by_client = ws.wait_closed(3000ms);
        code = ws.client_close_code();
      },
      false);
  Runner r;
  r.start(server.base_url(), [] { return "t"; });
  ASSERT_TRUE(events.wait_connections(1, 5s));
  // Closed before `go` lets the script send, so the frame is certain to find no consumer. The
  // other way round, the event could still be queued and the run would see nothing wrong.
  r.channel->close();
  go = true;
  ASSERT_TRUE(r.wait_ended());
  server.stop();
  EXPECT_TRUE(closed_by_client);
  // A close frame without a code.
  ASSERT_TRUE(code);
  // Zero is how the fake reports a close frame that carried no code, while an empty optional would
  // mean that it has none to report.
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(events.connections(), 1u);
}

TEST(EventsSocket, AConsumerGoneDuringTheBackOffEndsTheRunBeforeAnotherAttempt) {
  FakeServer server;
  FakeEvents events(server);
  server.add_fault("GET", "/api/v1/events", Fault::answer(503));
  auto client = build_events_client(false);
  ASSERT_TRUE(client);
  auto channel = std::make_shared<Mpsc<WsEvent>>(64);
  EventsRun run;
  run.base = server.base_url();
  run.token = [] { return "t"; };
  run.client = *client;
  run.channel = channel;
  // Returning true reports a wait that ran its full time, not one cut short by a stop. The run
  // therefore has to look at the channel itself before it tries again.
  run.timing.sleep = [&](std::stop_token, Millis) {
    channel->close();
    return true;
  };
  // Runs on the test's own thread with a stop token that can never fire, so the closed channel is
  // the only thing here that ends it.
  run_events_socket(std::move(run), {});
  EXPECT_EQ(server.requests("GET", "/api/v1/events").size(), 1u);
}

TEST(EventsSocket, AStopEndsTheRunWhileConnectedAndClosesTheConnection) {
  FakeServer server;
  FakeEvents events(server);
  std::atomic<bool> saw_close{false};
  events.push([&](FakeWebSocket& ws) { saw_close = ws.wait_closed(5000ms); }, false);
  Runner r;
  r.start(server.base_url(), [] { return "t"; });
  ASSERT_TRUE(events.wait_connections(1, 5s));
  // Gives the run time to get from the upgrade to waiting for a frame, the state in which the stop
  // has to reach it.
  std::this_thread::sleep_for(50ms);
  r.thread.request_stop();
  // The limit is shorter than the script's 5 s wait for the close, so a run that ends only because
  // the peer gave up would fail here.
  ASSERT_TRUE(r.wait_ended(2s));
  server.stop();
  EXPECT_TRUE(saw_close);
  EXPECT_TRUE(r.channel->closed());
}

TEST(EventsSocket, ASilentHalfOpenConnectionIsNoticedAndReplaced) {
  // The peer completes the upgrade and then never reads or writes again: no
  // pong comes back for the client's ping.
  std::atomic<bool> release{false};
  // Only the upgrade is answered by hand. Beast answers a ping while a read is in progress, and
  // this stream never reads, so the ping stays without a pong. The worker then idles until
  // `release` is set.
  RawListener silent([&](tcp::socket& s) {
    boost::beast::websocket::stream<tcp::socket&> ws(s);
    boost::system::error_code ec;
    ws.accept(ec);
    while (!ec && !release) std::this_thread::sleep_for(5ms);
  });
  EventsClientOptions options;
  options.idle_timeout = 300ms;
  Runner r;
  r.start(silent.base(), [] { return "t"; }, options);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (silent.accepted() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // A second accepted connection shows that the run gave up the silent one and made another.
  EXPECT_GE(silent.accepted(), 2);
  r.thread.request_stop();
  r.thread.join();
  // Must be set before `silent` is destroyed, because its destructor joins the workers that wait
  // for this flag.
  release = true;

  // A quiet peer that answers pings keeps its one connection, ping after
  // ping. (A longer wait for the pong here: on a busy machine the fake's
  // answer can take longer than the short one above allows.)
  options.idle_timeout = 1s;
  FakeServer server;
  FakeEvents events(server);
  Runner kept;
  kept.start(server.base_url(), [] { return "t"; }, options);
  ASSERT_TRUE(events.wait_connections(1, 5s));
  // More than three times the timeout of 1 s, so a connection kept alive by anything but answered
  // pings would have been replaced by now.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(events.connections(), 1u);
}

TEST(EventsSocket, ConnectFailuresByKind) {
  auto client = build_events_client(false);
  ASSERT_TRUE(client);
  FakeServer server;
  FakeEvents events(server);
  // Makes a single attempt without the run around it, so there is no retry or back-off, and turns
  // the outcome into text to compare.
  auto text_of = [&](const std::string& base) {
    auto s = connect_events_socket(**client, base, "t", kVault);
    return s ? std::string("connected") : sync_error_text(s.error());
  };
  // The order of the calls below counts: the first request gets the 401, the second a plain 200,
  // which is a success in HTTP but no upgrade, and the third goes through.
  server.add_fault("GET", "/api/v1/events", Fault::answer(401), 1);
  server.add_fault("GET", "/api/v1/events", Fault::answer(200, "{}"), 2);
  EXPECT_EQ(text_of(server.base_url()), "unauthorized: events socket refused");
  EXPECT_EQ(text_of(server.base_url()), "server answered 200 (no error code): events socket: no upgrade");
  EXPECT_EQ(text_of(server.base_url()), "connected");
  // rfind with position 0 tests for a prefix, so the rest of the message may vary with the system.
  // A scheme that the socket cannot use is reported as offline too.
  EXPECT_EQ(text_of("ftp://127.0.0.1/").rfind("offline: ", 0), 0u);

  // A closed port: offline.
  EXPECT_EQ(text_of(tarnelo::testing::kDownServerUrl).rfind("offline: ", 0), 0u);

  // A 101 whose Sec-WebSocket-Accept does not match the key is no upgrade.
  RawListener liar([](tcp::socket& s) {
    net::streambuf buf;
    boost::system::error_code ec;
    // Takes in the whole request before answering, as a real server would, so the client is not
    // still sending when the reply comes.
    net::read_until(s, buf, "\r\n\r\n", ec);
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    net::write(s, net::buffer(answer), ec);
    // Keeps the socket open for a moment so that the client judges the answer itself and not a
    // connection that closed under it.
    std::this_thread::sleep_for(200ms);
  });
  EXPECT_EQ(text_of(liar.base()).rfind("offline: upgrade failed", 0), 0u);
}

TEST(EventsSocket, TlsChecksCertificatesUnlessTurnedOff) {
  FakeServer server({.tls = true});
  FakeEvents events(server);
  auto checked = build_events_client(false);
  // The argument turns the certificate check off; `false` above leaves it on.
  auto unchecked = build_events_client(true);
  ASSERT_TRUE(checked && unchecked);
  auto refused = connect_events_socket(**checked, server.base_url(), "t", kVault);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<SyncError::Offline>());
  // The attempt failed in the TLS handshake, so no upgrade request, and with it no token, reached
  // the events endpoint.
  EXPECT_EQ(events.connections(), 0u);
  events.push(FakeEvents::frames({vault_frame(5)}));
  auto ok = connect_events_socket(**unchecked, server.base_url(), "t", kVault);
  ASSERT_TRUE(ok);
  // Reads one frame straight from the socket. It comes back as raw text, since the parsing into
  // events belongs to the run.
  auto frame = (*ok)->next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, vault_frame(5));
}
