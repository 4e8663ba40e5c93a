// The fake server's own behaviour: routing, the request log, fault rules,
// counters, WebSockets and the standalone binary.
#include "support/fake_server.hpp"

#include "base/atomic_file.hpp"
#include "base/codec.hpp"
#include "http/http.hpp"
#include "support/fake_vaults.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace http = tarnelo::platform::http;
using namespace tarnelo::testing;
using namespace std::chrono_literals;

namespace {

// One client is built on the first call and shared by the whole test binary, including threads
// that call at once. Its connections outlive a single request, which the idle-connection test
// below depends on.
std::shared_ptr<http::Client> client() {
  static auto c = *http::Client::create(http::Settings{});
  return c;
}

// Sends one blocking request. A result without a value means the exchange itself failed, while an
// HTTP error such as 404 is still a response, so callers test the result first and the status
// after. An empty body leaves the request's body unset.
http::Result<http::Response> call(const FakeServer& server, std::string method, std::string path,
                                  std::string body = {}) {
  http::Request r;
  r.method = std::move(method);
  r.url = server.base_url() + path;
  if (!body.empty()) r.body = std::move(body);
  r.idle_timeout = 10s;
  return client()->send(r);
}

}  // namespace

TEST(FakeServerRoutes, CapturesRawAndDecoded) {
  FakeServer server;
  std::mutex m;
  std::vector<FakeRequest> seen;
  // Builds a handler that stores a copy of the request and answers with its tag, so the body tells
  // which route was chosen. The tag is captured by value because keep's own parameter is gone by
  // the time a request arrives.
  auto keep = [&](std::string tag) {
    return [&, tag](const FakeRequest& r) {
      std::lock_guard lock(m);
      seen.push_back(r);
      return FakeResponse::text(tag);
    };
  };
  // A {name} capture takes one path segment, while {path...} takes the rest, slashes included:
  // files/a%20b/c%25d.md gives path the value a%20b/c%25d.md.
  server.route("GET", "/api/v1/vaults/{vault}/files/{path...}", keep("file"));
  server.route("POST", "/api/v1/vaults/{vault}/chunks/missing", keep("missing"));
  server.route("GET", "/api/v1/vaults/{vault}/chunks/{hash}", keep("chunk"));

  // Raw holds the captures as they were sent and decoded holds them with the escapes resolved
  // once: %20 becomes a space and c%25d becomes c%d.
  struct Case {
    std::string method, target, answer;
    std::map<std::string, std::string> raw, decoded;
  } cases[] = {
      {"GET", "/api/v1/vaults/V1/files/a%20b/c%25d.md?x=1", "file",
       {{"vault", "V1"}, {"path", "a%20b/c%25d.md"}},
       {{"vault", "V1"}, {"path", "a b/c%d.md"}}},
      {"GET", "/api/v1/vaults/V1/chunks/abc", "chunk", {{"vault", "V1"}, {"hash", "abc"}}, {{"vault", "V1"}, {"hash", "abc"}}},
      // The literal segment beats the capture at the same place.
      {"POST", "/api/v1/vaults/V2/chunks/missing", "missing", {{"vault", "V2"}}, {{"vault", "V2"}}},
  };
  for (const auto& c : cases) {
    auto res = call(server, c.method, c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->body, c.answer) << c.target;
    // Taken only after call() has returned. The handler needs the same mutex to store its request,
    // so holding it across the call would leave both sides waiting.
    std::lock_guard lock(m);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().raw_params, c.raw) << c.target;
    EXPECT_EQ(seen.back().params, c.decoded) << c.target;
    EXPECT_EQ(seen.back().target, c.target);
  }
  {
    // The first entry is the one target with a query. Its path stops before the question mark and
    // keeps its escapes, and a parameter that was not sent reads as nullopt, not as an empty
    // string.
    std::lock_guard lock(m);
    EXPECT_EQ(seen.front().path, "/api/v1/vaults/V1/files/a%20b/c%25d.md");
    EXPECT_EQ(seen.front().query, "x=1");
    EXPECT_EQ(seen.front().query_param("x"), "1");
    EXPECT_EQ(seen.front().query_param("y"), std::nullopt);
  }

  // Three ways to miss: no pattern fits (404 with a JSON error), the pattern fits under another
  // method (405), and a {path...} capture with nothing left to take (404), so an empty rest does
  // not reach the file handler.
  auto none = call(server, "GET", "/api/v1/nothing");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(nlohmann::json::parse(none->body)["error"]["code"], "not_found");
  auto wrong_method = call(server, "DELETE", "/api/v1/vaults/V1/chunks/abc");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  auto empty_rest = call(server, "GET", "/api/v1/vaults/V1/files/");
  ASSERT_TRUE(empty_rest);
  EXPECT_EQ(empty_rest->status, 404);

  // A later registration overrides an equal one (a test replacing a module's route).
  server.route("GET", "/api/v1/vaults/{v}/chunks/{h}", [](const FakeRequest&) { return FakeResponse::text("override"); });
  // The two patterns differ only in their capture names, {v}/{h} against {vault}/{hash}, and still
  // count as equal.
  EXPECT_EQ(call(server, "GET", "/api/v1/vaults/V1/chunks/abc")->body, "override");
}

TEST(FakeServerLog, RecordsEveryRequestAndWaits) {
  FakeServer server;
  server.route("PUT", "/f/{name}", [](const FakeRequest&) { return FakeResponse::empty(); });
  // The pause lets the main thread enter its wait before the first request arrives, so the test
  // covers being woken by requests and not just finding them already logged.
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 3; ++i) call(server, "PUT", "/f/n" + std::to_string(i), "body-" + std::to_string(i));
    call(server, "GET", "/other");
  });
  EXPECT_TRUE(server.wait_for_requests("PUT", "/f/{name}", 3, 10s));
  // After the join all four requests have been sent, so the counts below are settled. The second
  // wait has to time out, since only three of them were PUTs to /f/{name}.
  later.join();
  EXPECT_FALSE(server.wait_for_requests("PUT", "/f/{name}", 4, 50ms));
  auto puts = server.requests("PUT", "/f/{name}");
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[1].target, "/f/n1");
  EXPECT_EQ(puts[1].body, "body-1");
  EXPECT_EQ(puts[1].body_size, 6u);
  // Header lookup ignores case, and "body-1" is 6 bytes long.
  EXPECT_EQ(puts[1].header("CONTENT-LENGTH"), "6");
  EXPECT_LE(puts[0].at, puts[2].at);
  // The log also keeps requests that no route served: /other was never registered, yet it is the
  // fourth entry. A "*" as the method matches any method.
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.requests("*", "/other").size(), 1u);
  server.clear_requests();
  EXPECT_EQ(server.request_count(), 0u);
}

// Runs one request under each kind of fault and compares what the client saw with how often the
// handler ran. The handler count separates faults that replace the handler from those that spoil
// its response afterwards.
TEST(FakeServerFaults, EachActionDoesWhatItSays) {
  FakeServer server;
  std::atomic<int> applied{0};
  const std::string body(1000, 'b');
  server.route("PUT", "/item/{id}", [&](const FakeRequest&) {
    ++applied;
    return FakeResponse::bytes(body);
  });

  // When answered is false, error must be set, because the loop dereferences it, and status is not
  // looked at. When answered is true, error stays empty.
  struct Case {
    const char* name;
    Fault fault;
    bool answered;
    int status;
    std::optional<http::ErrorKind> error;
    int applied;  // handler runs
  };
  Case cases[] = {
      {"answer", Fault::answer(503, R"({"error":{"code":"unavailable","message":"busy"}})"), true, 503, {}, 0},
      {"close", Fault::close(), false, 0, http::ErrorKind::Io, 0},
      {"apply then drop", Fault::apply_then_drop(), false, 0, http::ErrorKind::Io, 1},
      {"truncate", Fault::truncate(100), false, 0, http::ErrorKind::Io, 1},
      {"corrupt", Fault::corrupt(7), true, 200, {}, 1},
      {"delay", Fault::delay_by(300ms), true, 200, {}, 1},
  };
  for (auto& c : cases) {
    applied = 0;
    // Each rule is removed before the next case. The first matching rule wins, so one left behind
    // would hide those added after it.
    auto id = server.add_fault("PUT", "/item/{id}", c.fault);
    auto start = std::chrono::steady_clock::now();
    auto res = call(server, "PUT", "/item/1", "payload");
    auto took = std::chrono::steady_clock::now() - start;
    server.remove_fault(id);
    EXPECT_EQ(applied.load(), c.applied) << c.name;
    if (!c.answered) {
      ASSERT_FALSE(res) << c.name;
      EXPECT_EQ(res.error().kind, *c.error) << c.name;
      // A failed result holds no response, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(res) << c.name << ": " << res.error().message;
    EXPECT_EQ(res->status, c.status) << c.name;
    // The name is turned into a string first because comparing two char pointers would compare
    // addresses, not text.
    if (std::string(c.name) == "answer") {
      EXPECT_EQ(nlohmann::json::parse(res->body)["error"]["message"], "busy");
    }
    if (std::string(c.name) == "corrupt") {
      ASSERT_EQ(res->body.size(), body.size());
      // Checks both directions at once: byte 7 must differ and the other 999 must not.
      for (std::size_t i = 0; i < body.size(); ++i)
        EXPECT_EQ(res->body[i] != body[i], i == 7) << "byte " << i;
    }
    if (std::string(c.name) == "delay") {
      // Only a lower bound is checked, as a busy machine may take longer than the delay.
      EXPECT_GE(took, 300ms);
      EXPECT_EQ(res->body, body);
    }
  }
  // Without rules the route answers normally again.
  auto plain = call(server, "PUT", "/item/1", "payload");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, body);
}

TEST(FakeServerFaults, NthOrAlwaysAndFirstRuleWins) {
  FakeServer server;
  server.route("GET", "/c/{n}", [](const FakeRequest& r) { return FakeResponse::text(r.param("n")); });
  server.route("GET", "/d", [](const FakeRequest&) { return FakeResponse::text("d"); });
  // The last argument picks which matching request is hit, counted from 1. Left out, the rule
  // applies to each match.
  server.add_fault("GET", "/c/{n}", Fault::answer(500), 2);  // only the second
  server.add_fault("*", "/d", Fault::answer(429));             // always
  server.add_fault("GET", "/d", Fault::answer(418));           // shadowed by the rule before it

  std::vector<int> statuses;
  // The count belongs to the pattern, not to the exact path: /c/1 to /c/4 are four targets but one
  // sequence, so /c/2 gets the 500.
  for (int i = 1; i <= 4; ++i) statuses.push_back(call(server, "GET", "/c/" + std::to_string(i))->status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 500, 200, 200}));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call(server, "GET", "/d")->status, 429);

  // Counting starts when the rule is added.
  server.clear_faults();
  // Four /c requests have already been served, yet this rule with 1 hits the very next one.
  server.add_fault("GET", "/c/{n}", Fault::answer(500), 1);
  EXPECT_EQ(call(server, "GET", "/c/9")->status, 500);
  EXPECT_EQ(call(server, "GET", "/c/9")->status, 200);
}

TEST(FakeServerFaults, TruncateAndCorruptStreamedBodies) {
  FakeServer server;
  server.route("GET", "/stream", [](const FakeRequest&) {
    // The counter is made anew for each request, so each response starts at 'a'. The stream
    // callback fills one chunk per call and returns false at the end: four chunks of 500 bytes,
    // 'a' to 'd', 2000 in all.
    auto n = std::make_shared<int>(0);
    FakeResponse res = FakeResponse::bytes({});
    res.stream = [n](std::string& out) {
      if (*n == 4) return false;
      out.assign(500, static_cast<char>('a' + (*n)++));
      return true;
    };
    return res;
  });
  // Both rules count the same requests. The first request is cut by the first rule and still
  // counts for the second, which therefore acts on request two.
  server.add_fault("GET", "/stream", Fault::truncate(), 1);
  server.add_fault("GET", "/stream", Fault::corrupt(1200), 2);

  auto cut = call(server, "GET", "/stream");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, http::ErrorKind::Io);

  auto changed = call(server, "GET", "/stream");
  ASSERT_TRUE(changed);
  // The offset runs over the whole body, not within a chunk: bytes 1000 to 1499 are the 'c' chunk,
  // so 1200 falls inside it. Its neighbours and the total length must stay as they were.
  ASSERT_EQ(changed->body.size(), 2000u);
  EXPECT_EQ(changed->body[1199], 'c');
  EXPECT_NE(changed->body[1200], 'c');
  EXPECT_EQ(changed->body[1201], 'c');
}

// A kept-alive connection is reused while busy and closed once idle; the
// program's one HTTP client then opens a new one without a failed request.
TEST(FakeServerLifecycle, IdleKeptAliveConnectionsAreClosed) {
  FakeServer server({.tls = false, .idle_close = 300ms});
  server.route("GET", "/x", [](const FakeRequest&) { return FakeResponse::text("ok"); });
  for (int i = 0; i < 3; ++i) {
    auto r = call(server, "GET", "/x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // The count covers connections opened so far, not those open now: it is 1 after three quick
  // calls and 2 after the pause, although the first was closed by then. The 700 ms sleep must stay
  // well above the 300 ms idle limit.
  EXPECT_EQ(server.connection_count(), 1u);
  std::this_thread::sleep_for(700ms);
  auto after = call(server, "GET", "/x");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(FakeServerCounters, InFlightAndPeak) {
  FakeServer server;
  // Each handler holds its request until the test has counted all four, so a
  // slow machine cannot finish one before the last arrives.
  std::atomic<bool> release{false};
  auto slow = server.route("GET", "/slow", [&server, &release](const FakeRequest&) {
    // The hold is bounded at about 10 s (1000 rounds of 10 ms), so a handler ends even if release
    // is never set.
    for (int i = 0; i < 1000 && !release.load(); ++i) server.sleep_for(10ms);
    return FakeResponse::text("ok");
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { call(server, "GET", "/slow"); });
  // Requests are logged when they arrive, not when they are answered, so this wait can succeed
  // while all four handlers are still held.
  ASSERT_TRUE(server.wait_for_requests("GET", "/slow", 4, 10s));
  EXPECT_EQ(server.in_flight(), 4u);
  release = true;
  for (auto& t : threads) t.join();
  // A request stays in flight until its response is written, so a client can
  // read its answer a moment before the count drops.
  for (int i = 0; i < 500 && server.in_flight() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.in_flight(), 0u);
  EXPECT_EQ(server.peak_in_flight(), 4u);
  auto stats = server.route_stats(slow);
  EXPECT_EQ(stats.requests, 4u);
  EXPECT_EQ(stats.peak_in_flight, 4u);
  EXPECT_EQ(stats.in_flight, 0u);
  server.reset_peak();
  EXPECT_EQ(server.peak_in_flight(), 0u);
}

TEST(FakeServerLifecycle, StopEndsWaitingHandlers) {
  auto server = std::make_unique<FakeServer>();
  std::atomic<bool> woke_early{false};
  server->route("GET", "/forever", [&](const FakeRequest&) {
    // sleep_for() returns false when stopping cuts it short, so the flag becomes true only if the
    // handler woke before its 60 s were up.
    woke_early = !server->sleep_for(60s);
    return FakeResponse::text("late");
  });
  std::thread caller([&] { call(*server, "GET", "/forever"); });
  ASSERT_TRUE(server->wait_for_requests("GET", "/forever", 1, 10s));
  auto start = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The flag is read right after stop() and before the caller is joined, so this relies on stop()
  // not returning until the handler has woken. The server object must live until that join, as the
  // caller's thread still uses it.
  EXPECT_TRUE(woke_early.load());
  EXPECT_TRUE(server->stopping());
  caller.join();
}

// ---- WebSocket -------------------------------------------------------------

namespace {
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// A blocking WebSocket client. The io_context is declared first because the stream is built on it
// and must be destroyed before it. The control callback holds a pointer to this object, so it must
// stay where it is once connected.
struct WsClient {
  boost::asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  std::vector<std::string> pings;

  beast::error_code connect(std::uint16_t port, const std::string& target, const std::string& token,
                            websocket::response_type* answer = nullptr) {
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    ws.next_layer().connect(ep);
    // The decorator has to be set before the handshake, since it adds the token to the upgrade
    // request itself.
    ws.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
    // Beast answers pings by itself and runs this callback only while a read or close is in
    // progress. The payload is a view that ends with the callback, so it is copied.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
    });
    beast::error_code ec;
    websocket::response_type res;
    // The response is kept as well as the error, so that a refused upgrade still shows its HTTP
    // status.
    ws.handshake(res, "127.0.0.1", target, ec);
    if (answer) *answer = res;
    return ec;
  }
};
}  // namespace

TEST(FakeServerWebSocket, ScriptedFramesPingsAndClose) {
  FakeServer server;
  // The handler runs while the test thread plays the client, so the promises carry its results
  // across. An empty optional stands for a wait that ended without a pong or message.
  std::promise<std::optional<WsMessage>> from_client;
  std::promise<std::optional<std::string>> pong;
  server.ws_route("/api/v1/events", [&](FakeWebSocket& ws) {
    EXPECT_EQ(ws.request().header("authorization"), "Bearer tok");
    EXPECT_EQ(ws.request().query_param("vault"), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
    ws.send_text(R"({"type":"hello"})");
    // The length is given because the data begins with a zero byte, which would otherwise end the
    // string at once.
    ws.send_binary(std::string("\x00\x01", 2));
    ws.ping("are-you-there");
    pong.set_value(ws.wait_pong(5s));
    from_client.set_value(ws.read(5s));
    ws.close(4001, "bye");
    ws.wait_closed(5s);
  });

  WsClient c;
  ASSERT_FALSE(c.connect(server.port(), "/api/v1/events?vault=01ARZ3NDEKTSV4RRFFQ69G5FAV", "tok"));
  beast::flat_buffer buf;
  c.ws.read(buf);
  EXPECT_TRUE(c.ws.got_text());
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"type":"hello"})");
  // Each read appends to the buffer, so the previous message has to be dropped or it would show up
  // at the front of the next.
  buf.consume(buf.size());
  c.ws.read(buf);  // reading also answers the ping
  EXPECT_FALSE(c.ws.got_text());
  EXPECT_EQ(beast::buffers_to_string(buf.data()), std::string("\x00\x01", 2));
  buf.consume(buf.size());
  c.ws.text(true);
  // This text may reach the server before the pong does, so wait_pong() has to leave it for the
  // read() that follows.
  c.ws.write(boost::asio::buffer(std::string("from client")));
  // A close from the other side is reported as an error. This overload hands it back, where the
  // one used above would throw.
  beast::error_code ec;
  c.ws.read(buf, ec);  // the server's pong wait, then its close
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(c.ws.reason().code, 4001);
  EXPECT_EQ(std::string(c.ws.reason().reason.data(), c.ws.reason().reason.size()), "bye");
  EXPECT_EQ(c.pings, (std::vector<std::string>{"are-you-there"}));
  EXPECT_EQ(pong.get_future().get(), "are-you-there");
  auto msg = from_client.get_future().get();
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg->text);
  EXPECT_EQ(msg->data, "from client");
  EXPECT_EQ(server.requests("GET", "/api/v1/events").size(), 1u);
}

TEST(FakeServerWebSocket, ClientCloseAndRefusedUpgrade) {
  FakeServer server;
  std::promise<std::optional<std::uint16_t>> code;
  server.ws_route("/ws", [&](FakeWebSocket& ws) {
    // An empty result here can mean a close or a time-out, so the close code read after
    // wait_closed() is what proves the client closed.
    EXPECT_EQ(ws.read(5s), std::nullopt);  // the client closes instead of sending
    ws.wait_closed(5s);
    code.set_value(ws.client_close_code());
  });
  {
    WsClient c;
    ASSERT_FALSE(c.connect(server.port(), "/ws", "t"));
    c.ws.close(websocket::close_code::going_away);
  }
  EXPECT_EQ(code.get_future().get(), 1001);

  // A fault answers the upgrade with a status instead.
  server.add_fault("GET", "/ws", Fault::answer(401, R"({"error":{"code":"unauthorized","message":"no"}})"));
  // The promise above can be set only once, so neither of the next two requests may reach the
  // handler: one is refused by the fault, the other is not an upgrade.
  WsClient refused;
  websocket::response_type answer;
  auto ec = refused.connect(server.port(), "/ws", "t", &answer);
  EXPECT_EQ(ec, websocket::error::upgrade_declined);
  EXPECT_EQ(answer.result_int(), 401);

  // A plain GET on a WebSocket path is no upgrade.
  server.clear_faults();
  auto plain = call(server, "GET", "/ws");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 405);
}

// ---- invites -----------------------------------------------------------------

// A created invite carries a QR image a camera reads its link from, as the
// real server's does; a longer link makes a larger code.
TEST(FakeVaultsInvites, TheQrImageHoldsTheLink) {
  FakeServer server;
  FakeVaults vaults(server);
  vaults.accept_token("T");
  TempDir dir;
  std::vector<std::size_t> sides;
  // The link is a 23-character prefix plus the vault name, so the two links are 25 and 144
  // characters long, enough to need QR codes of different sizes.
  for (const std::string& vault : std::vector<std::string>{"V1", "V" + std::string(120, '7')}) {
    http::Request r;
    r.method = "POST";
    r.url = server.base_url() + "/api/v1/vaults/" + vault + "/invites";
    r.set_header("Authorization", "Bearer T");
    r.set_header("Content-Type", "application/json");
    r.body = std::string(R"({"mode":"member","role":"edit"})");
    r.idle_timeout = 10s;
    auto res = client()->send(r);
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : res.error().message);
    auto invite = nlohmann::json::parse(res->body);
    const std::string link = invite.value("url", "");
    ASSERT_EQ(link, "https://invite.example/" + vault);
    auto png = tarnelo::base::base64_decode(invite.value("qrPng", ""));
    ASSERT_TRUE(png && png->size() > 24) << invite.dump();
    // Bytes 16 to 19 of a PNG hold its width, highest byte first: 0, 0, 1, 44 would be 300. The
    // check above makes sure they are there.
    sides.push_back((std::size_t((*png)[16]) << 24) | (std::size_t((*png)[17]) << 16) | (std::size_t((*png)[18]) << 8) | (*png)[19]);
    const auto file = dir.path() / "invite.png";
    ASSERT_TRUE(tarnelo::base::write_file_atomic(file, std::string(png->begin(), png->end())));
    // With --raw the tool prints only the decoded text and a newline, so the output can be
    // compared whole.
    EXPECT_EQ(run_process({"/usr/bin/zbarimg", "--raw", "-q", file.string()}).out, link + "\n");
  }
  EXPECT_LT(sides[0], sides[1]);
}

// ---- the standalone binary ---------------------------------------------------

namespace {
std::string fake_server_binary() { return std::string(TARNELO_BUILD_DIR) + "/tarnelo_fake_server"; }
}  // namespace

TEST(FakeServerBinary, PrintsItsAddressAndEndsWithStdin) {
  if (!std::filesystem::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  // Empty stdin: it starts, says where it listens, sees stdin close and ends.
  ProcessOptions options;
  options.timeout_seconds = 30;
  auto quick = run_process({fake_server_binary()}, options);
  EXPECT_EQ(quick.exit_code, 0) << quick.err;
  auto first_line = nlohmann::json::parse(quick.out.substr(0, quick.out.find('\n')));
  ASSERT_TRUE(first_line.is_object());
  const int port = first_line["port"];
  EXPECT_EQ(first_line["baseUrl"], "http://127.0.0.1:" + std::to_string(port));
  // The first newline must also be the last character, which rules out any further output.
  EXPECT_EQ(quick.out.find('\n'), quick.out.size() - 1) << "one line only";

  // Live: it answers while stdin stays open.
  int in[2], out[2];
  // Close-on-exec matters here: if the child inherited the write end of its own stdin, closing
  // in[1] below would never look like the end of input to it.
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = tarnelo::testing::spawn_child({fake_server_binary()}, {in[0], out[1], tarnelo::testing::kInherit});
  // The child has its own copies of these two ends. Keeping out[1] open here would hide the
  // child's exit, as the read below would see no end of file.
  close(in[0]);
  close(out[1]);
  std::string line;
  char ch;
  pollfd pfd{out[0], POLLIN, 0};
  while (poll(&pfd, 1, 10'000) > 0 && read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  // Exceptions are turned off, so a missing or partial line gives a value that is no object and
  // fails the check with the text shown.
  auto info = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(info.is_object()) << line;
  http::Request r;
  r.url = info["baseUrl"].get<std::string>() + "/api/v1/anything";
  r.idle_timeout = 10s;
  auto res = client()->send(r);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 404);
  close(in[1]);  // stdin closes: the server ends
  int status = 0;
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(out[0]);
}
