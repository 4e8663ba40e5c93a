/*
 * Exercises the HTTP client end to end against an in-process FakeServer, mostly over real sockets
 * on the loopback address. A typical test registers routes and faults on the server, builds a
 * client with make_client, sends a request made by get, and checks the answer or the exact error
 * kind and message. Timing tests pair a short client limit with a much longer server stall, so the
 * elapsed time shows which side ended the call. Log tests hold a LogCapture, which changes
 * process-wide logging and puts it back when it goes.
 */
#include "http/http.hpp"

#include "blake3/blake3.hpp"
#include "base/log.hpp"
#include "support/fake_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <future>
#include <thread>

namespace http = tarnelo::platform::http;
namespace b3 = tarnelo::platform::blake3;
using tarnelo::testing::Fault;
using tarnelo::testing::FakeBodyReader;
using tarnelo::testing::FakeRequest;
using tarnelo::testing::FakeResponse;
using tarnelo::testing::FakeServer;
using namespace std::chrono_literals;

namespace {

// Throws when the client cannot be built, so a setup failure shows up with its message and the
// tests can use the pointer without checking it.
std::shared_ptr<http::Client> make_client(http::Settings settings = {}) {
  auto client = http::Client::create(settings);
  if (!client) throw std::runtime_error(client.error().message);
  return *client;
}

http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  return r;
}

// Deterministic bytes of any length, produced piece by piece.
class ByteSource {
 public:
  explicit ByteSource(std::uint64_t total) : left_(total) {}
  // Advances the state once per byte, so the sequence depends only on the position and not on how
  // callers cut it into pieces. Two sources with the same total therefore produce the same bytes.
  // Returns 0 once the total is used up, which callers take as the end.
  std::size_t fill(std::uint8_t* out, std::size_t room) {
    // The smaller value is picked in 64 bits before narrowing, so a large remainder is not cut off
    // first.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, left_));
    for (std::size_t i = 0; i < n; ++i) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      out[i] = static_cast<std::uint8_t>(state_ >> 24);
    }
    left_ -= n;
    return n;
  }

 private:
  std::uint64_t left_;
  // The start value must not be zero: shifts and exclusive-ors of zero stay zero, and every byte
  // would then be 0.
  std::uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

// Computes the digest that a transfer of this many ByteSource bytes must have, holding 64 KiB at a
// time. The sender and the receiver may use other piece sizes, as the hash covers the joined
// bytes.
b3::Digest digest_of_source(std::uint64_t total) {
  ByteSource source(total);
  b3::Hasher h;
  std::vector<std::uint8_t> buf(1 << 16);
  while (std::size_t n = source.fill(buf.data(), buf.size())) h.update(buf.data(), n);
  return h.finalize();
}

// A port with nothing listening on it.
std::uint16_t closed_port() {
  boost::asio::io_context ioc;
  // Port 0 makes the system choose a free port. The acceptor closes on return, which leaves the
  // number without its listener.
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Reads this process's resident set from the kernel's status file. The label is six characters
// long, and stol skips the blanks after it and stops before the unit, so a line with 5120 kB gives
// 5120. Gives 0 when no such line is found.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's own bookkeeping raises resident memory, so the memory bound in the large
// transfer test is skipped under it.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Collects every log line of the process in a file for the test's duration.
class LogCapture {
 public:
  // Trace level lets the least important lines through, so a search for a secret covers them too.
  // The logger is shared by the process, hence the matching steps in the destructor.
  LogCapture() {
    // A writable array rather than a pointer to a literal, because mkdtemp replaces the X
    // characters in place.
    char tmpl[] = "/tmp/tarnelo-http-log-XXXXXX";
    dir_ = mkdtemp(tmpl);
    tarnelo::log::set_filter(*tarnelo::log::Filter::parse("trace"));
    tarnelo::log::set_stderr_enabled_for_tests(false);
    tarnelo::log::install_log_file(dir_);
  }
  // The log file is detached before its directory is deleted. The filter goes back to what the
  // TARNELO_LOG variable asks for, so later tests do not run at trace level.
  ~LogCapture() {
    tarnelo::log::remove_log_file();
    tarnelo::log::set_filter(tarnelo::log::Filter::from_env_value(std::getenv("TARNELO_LOG")));
    tarnelo::log::set_stderr_enabled_for_tests(true);
    std::filesystem::remove_all(dir_);
  }
  // Reads the file afresh on each call, so a test can look at the log midway and again at its end.
  std::string text() const {
    std::ifstream in(dir_ / "logs" / "tarnelo.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace

TEST(HttpUrl, JoinKeepsOneSlash) {
  struct Case {
    const char* base;
    const char* path;
    const char* joined;
  } cases[] = {
      {"https://h", "/api/v1", "https://h/api/v1"},
      {"https://h/", "/api/v1", "https://h/api/v1"},
      {"https://h//", "api/v1/", "https://h/api/v1/"},
      {"https://h:8443/base/", "//x/y", "https://h:8443/base/x/y"},
      {"https://h/", "", "https://h"},
      {"https://h", "/a//b", "https://h/a//b"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::join_url(c.base, c.path), c.joined) << c.base << " + " << c.path;
}

// Turning certificate checks off takes the exact value "1". Near misses with blanks or a leading
// zero count as no, and so does a null pointer, which is what getenv returns for an unset
// variable.
TEST(HttpSettings, InsecureTlsOnlyForExactlyOne) {
  EXPECT_TRUE(http::insecure_tls_from_env_value("1"));
  for (const char* v : {"true", "yes", "0", " 1", "1 ", "", "01"}) EXPECT_FALSE(http::insecure_tls_from_env_value(v)) << v;
  EXPECT_FALSE(http::insecure_tls_from_env_value(nullptr));

  http::Settings defaults;
  EXPECT_EQ(defaults.connect_timeout, 10s);
}

TEST(HttpClient, MethodsStatusesAndBodies) {
  FakeServer server;
  // The handler sends back what the server understood of the request, so one route can check the
  // method, body, path parameter, query and headers for each method in the loop below.
  server.route("*", "/echo/{what}", [](const FakeRequest& r) {
    FakeResponse res = FakeResponse::json({{"method", r.method},
                                           {"body", r.body},
                                           {"what", r.param("what")},
                                           {"type", r.header("content-type").value_or("")},
                                           {"length", r.header("content-length").value_or("(none)")},
                                           {"q", r.query_param("q").value_or("")}});
    res.headers.push_back({"X-Answer-Id", "42"});
    res.headers.push_back({"Set-Thing", "a"});
    // Same name as the line above in another case: a lookup has to find both and keep the order in
    // which they were sent.
    res.headers.push_back({"set-thing", "b"});
    return res;
  });
  server.route("GET", "/empty", [](const FakeRequest&) { return FakeResponse::empty(204); });
  server.route("GET", "/missing", [](const FakeRequest&) { return FakeResponse::error(404, "not_found", "no file"); });
  server.route("GET", "/broken", [](const FakeRequest&) { return FakeResponse::text("<html>oops</html>", 500); });
  auto client = make_client();

  for (std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    // The escapes check decoding on both sides of the question mark: a%20b must arrive as "a b",
    // and x%2By as "x+y" with the plus kept and not read as a blank.
    http::Request r = get(server.base_url() + "/echo/a%20b?q=x%2By");
    r.method = method;
    if (method != "GET" && method != "DELETE") {
      r.body = std::string(R"({"k":1})");
      r.set_header("Content-Type", "application/json");
    }
    auto res = client->send(r);
    ASSERT_TRUE(res) << method << ": " << res.error().message;
    EXPECT_EQ(res->status, 200);
    auto value = nlohmann::json::parse(res->body);
    EXPECT_EQ(value["method"], method);
    EXPECT_EQ(value["what"], "a b");
    EXPECT_EQ(value["q"], "x+y");
    if (method != "GET" && method != "DELETE") {
      EXPECT_EQ(value["body"], R"({"k":1})");
      EXPECT_EQ(value["type"], "application/json");
    }
    EXPECT_EQ(res->headers.get("x-answer-id"), "42");
    EXPECT_EQ(res->headers.get("CONTENT-TYPE"), "application/json");
    auto all = res->headers.get_all("Set-Thing");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], "a");
    EXPECT_EQ(all[1], "b");
  }

  // A POST without a body still says how long its (empty) body is.
  http::Request post = get(server.base_url() + "/echo/x");
  post.method = "POST";
  auto posted = client->send(post);
  ASSERT_TRUE(posted);
  EXPECT_EQ(nlohmann::json::parse(posted->body)["length"], "0");

  auto empty = client->send(get(server.base_url() + "/empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_TRUE(empty->body.empty());

  // A 404 is an answer, not a failure of the transfer: the result holds a value, success() is
  // false, and the body is there to be parsed.
  auto missing = client->send(get(server.base_url() + "/missing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->success());
  EXPECT_EQ(nlohmann::json::parse(missing->body)["error"]["code"], "not_found");

  // A body that is not JSON comes back untouched even with a 500; the client does not try to
  // interpret it.
  auto broken = client->send(get(server.base_url() + "/broken"));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
  EXPECT_EQ(broken->body, "<html>oops</html>");
}

TEST(HttpClient, SharedBytesBodyIsSentAsIs) {
  FakeServer server;
  server.route("PUT", "/chunk", [](const FakeRequest& r) { return FakeResponse::text(std::to_string(r.body.size())); });
  auto client = make_client();
  // The zero bytes at the start and the end would be lost if the body were handled as a C string
  // anywhere on the way.
  auto bytes = std::make_shared<const http::Bytes>(http::Bytes{0, 1, 2, 0xff, 0});
  http::Request r = get(server.base_url() + "/chunk");
  r.method = "PUT";
  r.body = bytes;
  auto first = client->send(r);
  auto second = client->send(r);  // the same request again: the buffer is not consumed
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "5");
  EXPECT_EQ(second->body, "5");
  auto logged = server.requests("PUT", "/chunk");
  ASSERT_EQ(logged.size(), 2u);
  // The explicit length is needed, since a string built from the literal alone would end at its
  // first zero byte and compare as empty.
  EXPECT_EQ(logged[1].body, std::string("\x00\x01\x02\xff\x00", 5));
}

// The requests run one after another, so a pool that keeps its connection needs just one. A count
// of 2 or more would mean that a connection was dropped between requests.
TEST(HttpClient, ReusesConnectionsAcrossRequests) {
  FakeServer server;
  server.route("GET", "/ok", [](const FakeRequest&) { return FakeResponse::text("ok"); });
  auto client = make_client();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client->send(get(server.base_url() + "/ok")));
  EXPECT_EQ(server.connection_count(), 1u);
}

// The cap is inclusive: 10000 bytes pass and 10001 fail. It must hold for answers that state their
// length and for those that do not.
TEST(HttpClient, WholeBodyIsCapped) {
  FakeServer server;
  server.route("GET", "/sized/{n}", [](const FakeRequest& r) {
    return FakeResponse::bytes(std::string(std::stoul(r.param("n")), 'x'));
  });
  server.route("GET", "/chunked/{n}", [](const FakeRequest& r) {
    // Kept behind a shared pointer so that copies of the callable count down together, and so that
    // the lambda can change the number without being mutable.
    auto left = std::make_shared<std::size_t>(std::stoul(r.param("n")));
    FakeResponse res;
    // No length is set for this answer, so the client can notice the excess only by counting what
    // arrives. Of the 25000 bytes in pieces of 1000, the eleventh piece takes the sum to 11000,
    // past the cap.
    res.stream = [left](std::string& out) {
      if (*left == 0) return false;
      std::size_t n = std::min<std::size_t>(*left, 1000);
      out.assign(n, 'y');
      *left -= n;
      return true;
    };
    return res;
  });
  auto client = make_client({.max_body_bytes = 10'000});

  auto at_cap = client->send(get(server.base_url() + "/sized/10000"));
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->body.size(), 10'000u);

  for (std::string path : {"/sized/10001", "/chunked/25000"}) {
    auto over = client->send(get(server.base_url() + path));
    ASSERT_FALSE(over) << path;
    EXPECT_EQ(over.error().kind, http::ErrorKind::TooLarge) << path;
    EXPECT_EQ(over.error().message, "the answer is larger than 10000 bytes");
  }

  // A request may raise its own cap.
  http::Request big = get(server.base_url() + "/chunked/25000");
  // The limit in the request wins over the client's 10000, so the same 25000 bytes now come whole.
  big.max_body_bytes = 30'000;
  auto raised = client->send(big);
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->body, std::string(25'000, 'y'));
}

// Twice the 32 MiB of growth allowed at the end of the test, so holding one whole body in memory
// would go over the bound.
constexpr std::uint64_t kSize = 64ull << 20;

// Sends the same generated bytes down once and up twice, and compares digests instead of contents,
// so the test itself has no need to store a body.
TEST(HttpClient, LargeStreamedDownloadAndUploadStaySmall) {
  FakeServer server;
  server.route("GET", "/big", [](const FakeRequest&) {
    auto source = std::make_shared<ByteSource>(kSize);
    FakeResponse res = FakeResponse::bytes({});
    res.stream_length = kSize;
    res.stream = [source](std::string& out) {
      out.resize(1 << 16);
      // The buffer is first opened to 64 KiB, then cut to what the source delivered. When the
      // source runs dry it becomes empty, and the false below ends the answer.
      out.resize(source->fill(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
      return !out.empty();
    };
    return res;
  });
  // Hashes the upload as it arrives and answers with the byte count and the first eight bytes of
  // the digest. That is enough for the client side to tell that nothing was lost, added or
  // reordered.
  server.route_streaming("PUT", "/upload", [](const FakeRequest&, FakeBodyReader& body) {
    b3::Hasher h;
    std::string piece;
    while (body.read(piece)) h.update(piece.data(), piece.size());
    auto d = h.finalize();
    return FakeResponse::text(std::to_string(body.bytes_read()) + " " +
                              std::string(reinterpret_cast<const char*>(d.data()), 8));
  });
  const auto expected = digest_of_source(kSize);
  auto client = make_client();
  const long rss_before = resident_kib();
  long rss_peak = rss_before;

  b3::Hasher down;
  std::uint64_t received = 0;
  auto res = client->send_to(get(server.base_url() + "/big"), [&](std::span<const std::uint8_t> data) {
    down.update(data);
    received += data.size();
    // True when this piece reached or crossed a multiple of 8 MiB, because only then is the
    // remainder smaller than the piece. A 16384-byte piece that ends 6384 bytes past a multiple
    // gives 6384 < 16384. This limits reads of the status file to about eight per transfer.
    if (received % (8 << 20) < data.size()) rss_peak = std::max(rss_peak, resident_kib());
    return true;
  });
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  // The bytes went to the sink, so the answer must not carry a second copy.
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(received, kSize);
  EXPECT_EQ(down.finalize(), expected);

  // With a known size the upload announces a content-length; without one it has to go out chunked.
  // Both must deliver the same bytes, and the logged headers further down confirm which form was
  // used.
  for (bool known_size : {true, false}) {
    auto source = std::make_shared<ByteSource>(kSize);
    http::Request up = get(server.base_url() + "/upload");
    up.method = "PUT";
    http::StreamBody stream;
    // The lambda is mutable because it keeps its own running total in sent. Returning 0 bytes
    // tells the client that the body is complete; the sampling test below is then false, as no
    // remainder is less than 0.
    stream.read = [source, &rss_peak, sent = std::uint64_t{0}](std::span<std::uint8_t> out) mutable
        -> tl::expected<std::size_t, std::string> {
      std::size_t n = source->fill(out.data(), out.size());
      sent += n;
      if (sent % (8 << 20) < n) rss_peak = std::max(rss_peak, resident_kib());
      return n;
    };
    if (known_size) stream.size = kSize;
    up.body = std::move(stream);
    auto answer = client->send(up);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, std::to_string(kSize) + " " + std::string(reinterpret_cast<const char*>(expected.data()), 8))
        << "known size: " << known_size;
  }
  auto logged = server.requests("PUT", "/upload");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].header("content-length"), std::to_string(kSize));
  EXPECT_EQ(logged[1].header("transfer-encoding"), "chunked");

  // Client and fake share the process: neither may have held a whole 64 MiB.
  if (!kSanitized) {
    EXPECT_LT(rss_peak - rss_before, 32 * 1024) << "resident memory grew by " << rss_peak - rss_before << " KiB";
  }
}

// send_to gives the sink the body of a successful answer only. An error answer is collected in
// memory instead, so that a download target does not receive the text of an error.
TEST(HttpClient, StreamedErrorAnswerIsReadWholeAndSinkCanStop) {
  FakeServer server;
  server.route("GET", "/denied", [](const FakeRequest&) { return FakeResponse::error(403, "forbidden", "no"); });
  server.route("GET", "/data", [](const FakeRequest&) { return FakeResponse::bytes(std::string(300'000, 'd')); });
  auto client = make_client();

  bool sink_called = false;
  auto denied = client->send_to(get(server.base_url() + "/denied"), [&](std::span<const std::uint8_t>) {
    sink_called = true;
    return true;
  });
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
  EXPECT_FALSE(sink_called);
  EXPECT_EQ(nlohmann::json::parse(denied->body)["error"]["message"], "no");

  std::size_t got = 0;
  auto stopped = client->send_to(get(server.base_url() + "/data"), [&](std::span<const std::uint8_t> d) {
    got += d.size();
    // Refusing the first piece must end the transfer with Cancelled. The total stays under 300000
    // because the body comes in several pieces and the sink is not offered the rest.
    return false;
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, http::ErrorKind::Cancelled);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, 300'000u);

  // The client is still usable after an aborted transfer.
  auto again = client->send(get(server.base_url() + "/data"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.size(), 300'000u);
}

// The secret sits in the path, the query and a header. Comparing whole messages, not parts of
// them, shows that none of these, nor the host or port, got into the text.
TEST(HttpClient, FailuresNeverNameTheAddressOrSecrets) {
  const std::uint16_t port = closed_port();
  const std::string secret = "s3cr3t-T0KEN";
  auto client = make_client();

  http::Request r = get("http://127.0.0.1:" + std::to_string(port) + "/api/v1/enroll/" + secret + "?token=" + secret);
  r.set_header("Authorization", "Bearer " + secret, true);
  auto refused = client->send(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Connect);
  EXPECT_EQ(refused.error().message, "could not connect");

  // One case for each early way to fail: text that does not parse, a scheme that is not supported,
  // and a name that does not resolve. The .invalid domain is reserved for names that must not
  // exist.
  struct Case {
    std::string url;
    http::ErrorKind kind;
    std::string message;
  } cases[] = {
      {"not a url " + secret, http::ErrorKind::Other, "the address is not a valid URL"},
      {"ftp://127.0.0.1/" + secret, http::ErrorKind::Other, "the address's scheme is not supported"},
      {"http://" + secret + ".invalid/", http::ErrorKind::Connect, "could not resolve the host name"},
  };
  for (const auto& c : cases) {
    auto res = client->send(get(c.url));
    ASSERT_FALSE(res) << c.url;
    EXPECT_EQ(res.error().kind, c.kind) << c.url << ": " << res.error().message;
    EXPECT_EQ(res.error().message, c.message) << c.url;
  }
}

// Runs a request that succeeds, one that is refused locally and one that cannot connect, then
// searches everything logged by all three.
TEST(HttpClient, SensitiveHeadersNeverReachLogsOrErrors) {
  LogCapture capture;
  const std::string secret = "s3cr3t-T0KEN";
  FakeServer server;
  server.route("GET", "/me", [](const FakeRequest& r) { return FakeResponse::text(r.header("authorization").value_or("")); });
  auto client = make_client();

  http::Request ok = get(server.base_url() + "/me");
  ok.set_header("Authorization", "Bearer " + secret, true);
  auto res = client->send(ok);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "Bearer " + secret);  // it did reach the server

  // A token that cannot stand in a header fails before any traffic.
  const auto before = server.request_count();
  http::Request bad = ok;
  // A line break inside a value would end the header and start another one on the wire. The client
  // has to refuse it by itself, and the unchanged request count proves that nothing went out.
  bad.set_header("Authorization", "Bearer " + secret + "\r\nX-Injected: 1", true);
  auto refused = client->send(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Other);
  EXPECT_EQ(refused.error().message.find(secret), std::string::npos) << refused.error().message;
  EXPECT_EQ(server.request_count(), before);

  http::Request unreachable = ok;
  unreachable.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/me";
  auto failed = client->send(unreachable);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.find(secret), std::string::npos);

  // Taken after the last send, so the lines of all three outcomes are in it. Finding "request
  // done" and "request failed" first matters: searching an empty log for the secret would pass
  // without proving anything.
  const std::string log = capture.text();
  EXPECT_NE(log.find("request done"), std::string::npos) << "the client logs nothing at trace level?";
  EXPECT_NE(log.find("request failed"), std::string::npos);
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_EQ(log.find("/me"), std::string::npos) << "paths may carry tokens: " << log;
}

// Each case makes the server go quiet in another phase, for far longer than the 400 ms limit. The
// limit comes from the request in some cases and from the client's settings in others.
TEST(HttpClient, StalledServerTimesOutWithinTheIdleLimit) {
  FakeServer server;
  server.route("GET", "/stall", [](const FakeRequest&) { return FakeResponse::text("late"); });
  server.add_fault("GET", "/stall", Fault::delay_by(30s));
  server.route("GET", "/stall-mid-body", [&server](const FakeRequest&) {
    FakeResponse res = FakeResponse::bytes({});
    // Promises 2000 bytes but sends 1000 and then goes silent, so the head and half of the body
    // are already there when the idle limit has to act.
    res.stream_length = 2000;
    auto sent = std::make_shared<bool>(false);
    res.stream = [&server, sent](std::string& out) {
      if (*sent) {
        server.sleep_for(30s);
        return false;
      }
      *sent = true;
      out.assign(1000, 'a');
      return true;
    };
    return res;
  });
  // A server that says "102 Processing" every 100 ms and never answers.
  server.route("GET", "/still-at-work", [](const FakeRequest&) { return FakeResponse::text("late"); });
  Fault at_work = Fault::delay_by(30s);
  // These interim answers arrive more often than the idle limit runs out, yet they must not count
  // as progress, or the call would last until the real answer.
  at_work.alive_every = 100ms;
  server.add_fault("GET", "/still-at-work", at_work);
  server.route_streaming("PUT", "/stall-upload", [&server](const FakeRequest&, FakeBodyReader&) {
    server.sleep_for(30s);  // never reads the body
    return FakeResponse::empty();
  });

  // Per request, and from the client's settings.
  auto client = make_client();
  auto short_idle = make_client({.idle_timeout = 400ms});
  struct Case {
    const char* what;
    std::shared_ptr<http::Client> client;
    http::Request request;
  };
  std::vector<Case> cases;
  http::Request stall = get(server.base_url() + "/stall");
  stall.idle_timeout = 400ms;
  cases.push_back({"no answer", client, stall});
  cases.push_back({"no answer, client setting", short_idle, get(server.base_url() + "/stall")});
  cases.push_back({"body stops", short_idle, get(server.base_url() + "/stall-mid-body")});
  cases.push_back({"only interim answers", short_idle, get(server.base_url() + "/still-at-work")});
  http::Request upload = get(server.base_url() + "/stall-upload");
  upload.method = "PUT";
  upload.body = std::string(64 << 20, 'u');  // more than the socket buffers take in
  upload.idle_timeout = 400ms;
  cases.push_back({"upload not read", client, upload});

  for (auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto res = c.client->send(c.request);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res) << c.what;
    EXPECT_EQ(res.error().kind, http::ErrorKind::Timeout) << c.what << ": " << res.error().message;
    EXPECT_EQ(res.error().message, "operation timed out (no data for 400 ms)") << c.what;
    // The lower bound rules out a limit that fires early. The upper one is well below the 30 s
    // stall, so it was the client that gave up and not the server that moved on.
    EXPECT_GE(took, 400ms) << c.what;
    EXPECT_LT(took, 5s) << c.what;
  }
}

// Waiting for a slow answer sleeps until it comes (or a limit is due): the
// calling thread is not woken over and over to look at the clocks, which is
// what an idle program's sync checks would pay on a slow or busy server.
TEST(HttpClient, ASlowAnswerIsWaitedForWithoutWakingToLook) {
  FakeServer server;
  server.route("GET", "/slow", [](const FakeRequest&) { return FakeResponse::text("late"); });
  server.route("GET", "/ok", [](const FakeRequest&) { return FakeResponse::text("ok"); });
  server.add_fault("GET", "/slow", Fault::delay_by(2s));
  auto client = make_client();
  // The connection stands before the count starts: only the wait is counted.
  ASSERT_TRUE(client->send(get(server.base_url() + "/ok")));
  // RUSAGE_THREAD counts this thread alone, so the fake server's threads in the same process do
  // not disturb the figure. ru_nvcsw is the number of times the thread gave up the processor to
  // wait.
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  auto res = client->send(get(server.base_url() + "/slow"));
  ::getrusage(RUSAGE_THREAD, &after);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(std::string(res->body.begin(), res->body.end()), "late");
  // A poll of 100 ms at a time slept and woke twenty times in these 2 s.
  EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 8);
}

// A slow answer whose bytes keep coming is not a stalled one, however long
// it takes in all.
TEST(HttpClient, AnAnswerThatKeepsComingOutlivesTheIdleLimit) {
  FakeServer server;
  // 224 characters at one every 50 ms take about 11 s, several times the idle limit of 2 s, while
  // each single gap stays far below it.
  const std::string whole = "a slow but whole answer " + std::string(200, '.');
  server.route("GET", "/slow", [&whole](const FakeRequest&) { return FakeResponse::text(whole); });
  Fault slow;
  slow.trickle_every = 50ms;
  server.add_fault("GET", "/slow", slow);
  auto client = make_client({.idle_timeout = 2s});
  // The send blocks until the answer is complete, so it runs on another thread while this one
  // watches the server and later releases the answer.
  auto sent = std::async(std::launch::async, [&] { return client->send(get(server.base_url() + "/slow")); });
  // Bounds the wait below: if the request never reaches the held state, the loop ends and the
  // assertion after it reports that, instead of the test hanging.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (server.held() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.held(), 1u);
  // Longer than the idle limit, well within the ten seconds the body lasts.
  std::this_thread::sleep_for(2500ms);
  server.release_held();
  auto res = sent.get();
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, whole);
}

// A server that answers a byte a second never lets the idle bound of a call
// to the user's server run out; its minimum rate ends the call all the same,
// as a time-out, one window in.
TEST(HttpClient, AnAnswerOfAByteASecondIsOutOfReachWithinTheServerAnswerBound) {
  FakeServer server;
  server.route("GET", "/drip", [](const FakeRequest&) { return FakeResponse::text(std::string(4096, 'd')); });
  Fault drip;
  // One byte a second brings about 15 bytes in the 15 s window, where 1024 are asked for. The idle
  // clock starts anew with each byte and would never end this call.
  drip.trickle_every = 1s;
  server.add_fault("GET", "/drip", drip);
  auto client = make_client();
  http::Request r = get(server.base_url() + "/drip");
  r.idle_timeout = http::kServerAnswerIdle;
  r.min_rate = http::kServerAnswerMinRate;
  auto start = std::chrono::steady_clock::now();
  auto res = client->send(r);
  auto took = std::chrono::steady_clock::now() - start;
  // Comes before the assertions, since a failing ASSERT leaves the test at once and the drip would
  // otherwise still be running; 4096 bytes would take more than an hour.
  server.release_held();
  ASSERT_FALSE(res) << "status " << res->status;
  EXPECT_EQ(res.error().kind, http::ErrorKind::Timeout) << res.error().message;
  EXPECT_EQ(res.error().message, "the transfer was too slow (fewer than 1024 bytes in 15 s)");
  EXPECT_GE(took, http::kServerAnswerIdle);
  EXPECT_LT(took, 40s);
}

TEST(HttpClient, ConnectTimeoutIsATimeout) {
  // A listener whose accept queue is full drops new connection attempts, so
  // connecting hangs like an unreachable server.
  boost::asio::io_context ioc;
  // Opened step by step because the backlog passed to listen has to be 0, to keep the accept queue
  // as short as possible.
  boost::asio::ip::tcp::acceptor full(ioc);
  boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
  full.open(at.protocol());
  full.bind(at);
  full.listen(0);
  // Asked for again after the bind, which replaced port 0 with the real one that the fillers and
  // the client connect to.
  at = full.local_endpoint();
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang this loop in
    // the same way as the client is meant to hang.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ::connect(fd, at.data(), static_cast<socklen_t>(at.size()));  // in progress, or queued
    fillers.push_back(fd);
  }
  auto client = make_client({.connect_timeout = 500ms});
  auto start = std::chrono::steady_clock::now();
  auto res = client->send(get("http://127.0.0.1:" + std::to_string(at.port()) + "/"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, http::ErrorKind::Timeout) << res.error().message;
  EXPECT_EQ(res.error().message, "could not connect within 500 ms");
  // Slightly under the 500 ms of the setting, to leave room for differences between the clocks
  // involved.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 5s);
  // Closed only after the send is over: while they are open, they keep the queue full for the
  // client's attempt.
  for (int fd : fillers) ::close(fd);
}

// A byte every 50 ms keeps the 400 ms idle limit from running out, so the total of 700 ms has to
// end the call. The message tells the two apart, as the idle one adds "no data for".
TEST(HttpClient, TotalTimeoutBoundsATrickle) {
  FakeServer server;
  server.route("GET", "/trickle", [&server](const FakeRequest&) {
    FakeResponse res = FakeResponse::bytes({});
    res.stream = [&server](std::string& out) {
      if (!server.sleep_for(50ms)) return false;
      out = "x";
      return true;
    };
    return res;
  });
  auto client = make_client({.idle_timeout = 400ms});
  http::Request r = get(server.base_url() + "/trickle");
  r.total_timeout = 700ms;
  auto start = std::chrono::steady_clock::now();
  auto res = client->send(r);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, http::ErrorKind::Timeout);
  EXPECT_EQ(res.error().message, "operation timed out");
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 5s);
}

// A minimum rate ends a trickle that the idle time-out never sees (a byte
// every 50 ms) once a window brings less than asked; a body that keeps the
// rate comes whole, to a sink as into memory.
TEST(HttpClient, AMinimumRateEndsATrickleAndLetsAFastBodyThrough) {
  FakeServer server;
  server.route("GET", "/trickle", [&server](const FakeRequest&) {
    FakeResponse res = FakeResponse::bytes({});
    res.stream = [&server](std::string& out) {
      if (!server.sleep_for(50ms)) return false;
      out = "x";
      return true;
    };
    return res;
  });
  server.route("GET", "/fast", [](const FakeRequest&) { return FakeResponse::bytes(std::string(1 << 20, 'y')); });
  auto client = make_client({.idle_timeout = 400ms});
  http::Request r = get(server.base_url() + "/trickle");
  // At a byte every 50 ms, a window of 500 ms sees about 10 bytes where 100 are required, so the
  // first full window is enough to end the call.
  r.min_rate = http::MinRate{100, 500ms};
  auto res = client->send_to(r, [](std::span<const std::uint8_t>) { return true; });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, http::ErrorKind::Timeout);
  EXPECT_EQ(res.error().message, "the transfer was too slow (fewer than 100 bytes in 500 ms)");
  http::Request fast = get(server.base_url() + "/fast");
  fast.min_rate = http::MinRate{100, 500ms};
  auto whole = client->send(fast);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->body.size(), std::size_t{1} << 20);

  // An upload that keeps the rate, its answer only after the last byte, is
  // moving all along: the bytes sent count as well as those received.
  server.route("PUT", "/slow-upload", [](const FakeRequest& req) {
    return FakeResponse::text(std::to_string(req.body.size()));
  });
  http::Request up = get(server.base_url() + "/slow-upload");
  up.method = "PUT";
  up.min_rate = http::MinRate{100, 500ms};
  int pieces = 0;
  // Delivers 30 pieces of 200 bytes, 50 ms apart: 6000 bytes in about 1.5 s, or roughly 2000 per
  // window. Nothing is received during that time, so a rate that looked at incoming bytes alone
  // would end this upload. The nullopt leaves the size unstated.
  up.body = http::StreamBody{[&pieces](std::span<std::uint8_t> out) -> tl::expected<std::size_t, std::string> {
                               if (pieces == 30) return 0;
                               ++pieces;
                               std::this_thread::sleep_for(50ms);
                               const std::size_t n = std::min<std::size_t>(out.size(), 200);
                               std::fill_n(out.begin(), n, std::uint8_t{'u'});
                               return n;
                             },
                             std::nullopt, {}};
  auto sent = client->send(up);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->body, "6000");
}

TEST(HttpClient, StopTokenCancelsATransfer) {
  FakeServer server;
  server.route("GET", "/slow", [](const FakeRequest&) { return FakeResponse::text("late"); });
  server.add_fault("GET", "/slow", Fault::delay_by(30s));
  auto client = make_client();

  std::stop_source stop;
  http::Request r = get(server.base_url() + "/slow");
  r.stop = stop.get_token();
  std::thread stopper([&] {
    // Waiting until the server has the request makes sure that the stop meets a transfer under
    // way. The pause after it gives the client time to settle into waiting for the answer.
    server.wait_for_requests("GET", "/slow", 1, 5s);
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = client->send(r);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before any ASSERT, because destroying a thread that is still joinable terminates the
  // process.
  stopper.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, http::ErrorKind::Cancelled);
  EXPECT_EQ(res.error().message, "the request was cancelled");
  EXPECT_LT(took, 5s);

  // Already stopped: nothing is sent.
  const auto before = server.request_count();
  // The request still carries the token that was stopped above, so this send has to fail before it
  // reaches the server.
  auto early = client->send(r);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, http::ErrorKind::Cancelled);
  EXPECT_EQ(server.request_count(), before);
}

TEST(HttpClient, ManyThreadsShareOneClient) {
  FakeServer server;
  server.route("GET", "/n/{n}", [&server](const FakeRequest& r) {
    // The pause makes requests from different threads overlap, which the check on peak_in_flight
    // relies on.
    server.sleep_for(20ms);
    return FakeResponse::text("n=" + r.param("n"));
  });
  auto client = make_client();
  constexpr int kThreads = 16, kEach = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Unique for each request, as thread 3 uses 3000 to 3009. An answer handed to the wrong
        // thread would therefore not match and would not be counted.
        std::string n = std::to_string(t * 1000 + i);
        auto res = client->send(get(server.base_url() + "/n/" + n));
        if (res && res->status == 200 && res->body == "n=" + n) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_GT(server.peak_in_flight(), 1u) << "requests were serialised";
  // Connections are pooled: far fewer than one per request.
  EXPECT_LE(server.connection_count(), static_cast<std::uint64_t>(kThreads + 16));
}

// Without max_redirects the 302 itself is the result, its Location header can be read, and the
// server never sees a request for the target.
TEST(HttpClient, RedirectsOnlyWhenAsked) {
  FakeServer server;
  server.route("GET", "/old", [](const FakeRequest&) {
    FakeResponse res = FakeResponse::empty(302);
    res.headers.push_back({"Location", "/new"});
    return res;
  });
  server.route("GET", "/new", [](const FakeRequest&) { return FakeResponse::text("moved here"); });
  server.route("GET", "/loop", [](const FakeRequest&) {
    FakeResponse res = FakeResponse::empty(302);
    res.headers.push_back({"Location", "/loop"});
    return res;
  });
  auto client = make_client();

  auto plain = client->send(get(server.base_url() + "/old"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->headers.get("location"), "/new");
  EXPECT_TRUE(server.requests("GET", "/new").empty());

  http::Request follow = get(server.base_url() + "/old");
  follow.max_redirects = 3;
  auto followed = client->send(follow);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "moved here");
  // The headers must be those of the last answer alone; an entry left from the 302 would look as
  // if the final page redirected again.
  EXPECT_EQ(followed->headers.get("location"), std::nullopt) << "headers of the redirect answer leaked through";

  http::Request loop = get(server.base_url() + "/loop");
  loop.max_redirects = 3;
  auto looped = client->send(loop);
  ASSERT_FALSE(looped);
  // web_get compares against this exact text to tell a redirect failure from other send errors, so
  // the two have to change together.
  EXPECT_EQ(looped.error().message, "too many redirects");
}

TEST(HttpClient, BrokenAnswersAreIoErrors) {
  FakeServer server;
  server.route("GET", "/file", [](const FakeRequest&) { return FakeResponse::bytes(std::string(10'000, 'f')); });
  // The three sends meet, in turn, a connection closed without an answer, an answer cut short, and
  // a whole one. The last shows that the client recovers from both failures.
  server.add_fault("GET", "/file", Fault::close(), 1);
  server.add_fault("GET", "/file", Fault::truncate(), 2);
  auto client = make_client();

  auto closed = client->send(get(server.base_url() + "/file"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, http::ErrorKind::Io);
  EXPECT_EQ(closed.error().message, "the server closed the connection without answering");

  auto truncated = client->send(get(server.base_url() + "/file"));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind, http::ErrorKind::Io);
  EXPECT_EQ(truncated.error().message, "the answer ended before its body was complete");

  auto fine = client->send(get(server.base_url() + "/file"));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body.size(), 10'000u);
}

// The reader fills two buffers and fails on the third call, so the request is already under way
// when the error comes. The reader's own words must reach the caller at the end of the message.
TEST(HttpClient, UploadReaderFailureEndsTheRequest) {
  FakeServer server;
  server.route("PUT", "/up", [](const FakeRequest&) { return FakeResponse::empty(); });
  auto client = make_client();
  http::Request r = get(server.base_url() + "/up");
  r.method = "PUT";
  http::StreamBody body;
  int calls = 0;
  body.read = [&](std::span<std::uint8_t> out) -> tl::expected<std::size_t, std::string> {
    if (++calls > 2) return tl::unexpected(std::string("disk went away"));
    std::fill(out.begin(), out.end(), 'z');
    return out.size();
  };
  r.body = std::move(body);
  auto res = client->send(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, http::ErrorKind::Io);
  EXPECT_EQ(res.error().message, "reading the request body failed: disk went away");
}

// The server's certificate is self-signed, so a default client has to refuse it, and an accepted
// request proves that the checks are off.
TEST(HttpTls, SelfSignedRefusedUnlessChecksAreOff) {
  LogCapture capture;
  FakeServer server({.tls = true});
  server.route("GET", "/hello", [](const FakeRequest&) { return FakeResponse::text("over tls"); });
  ASSERT_EQ(server.base_url().rfind("https://", 0), 0u);

  auto checked = make_client();
  auto refused = checked->send(get(server.base_url() + "/hello"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Tls);
  EXPECT_EQ(refused.error().message, "certificate problem: self-signed certificate");
  EXPECT_EQ(capture.text().find("certificate checks are off"), std::string::npos);

  // The flag comes from the environment, exactly "1".
  struct EnvCase {
    const char* value;
    bool accepted;
  } env_cases[] = {{"true", false}, {" 1", false}, {"1", true}};
  for (const auto& c : env_cases) {
    ::setenv("TARNELO_INSECURE_TLS", c.value, 1);
    // The variable is set only while the client is built and is gone again before the send, so the
    // settings must have been taken from it here.
    auto client = make_client(http::Settings::from_environment());
    ::unsetenv("TARNELO_INSECURE_TLS");
    auto res = client->send(get(server.base_url() + "/hello"));
    EXPECT_EQ(res.has_value(), c.accepted) << "TARNELO_INSECURE_TLS=" << c.value;
    if (res) {
      EXPECT_EQ(res->body, "over tls");
    }
  }
  // Read when the client is built, not later.
  auto insecure = make_client({.insecure_tls = true});
  ASSERT_TRUE(insecure->send(get(server.base_url() + "/hello")));

  const std::string log = capture.text();
  // Two clients were built with the checks off, one through the variable and one through the
  // setting, yet the log may hold a single warning. It is shared between clients, not given once
  // for each.
  auto first = log.find("certificate checks are off");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("certificate checks are off", first + 1), std::string::npos) << "warned more than once";
  EXPECT_NE(log.find("\"level\":\"WARN\""), std::string::npos);
}

TEST(HttpClient, StreamingSeesTheHeadBeforeTheBody) {
  FakeServer server;
  std::atomic<bool> release{false};
  server.route("GET", "/{status}", [&](const FakeRequest& r) {
    FakeResponse res = FakeResponse::text("", std::stoi(r.param("status")));
    int step = 0;
    // step is copied into the callable because the handler's own variable is gone by the time the
    // body is produced. The first call gives "piece1", the second waits for release and gives
    // "piece2", and the third ends the body.
    res.stream = [&, step](std::string& out) mutable {
      if (step == 1)
        while (!release.load())
          if (!server.sleep_for(5ms)) return false;
      if (step++ == 2) return false;
      out = "piece" + std::to_string(step);
      return true;
    };
    return res;
  });
  auto client = make_client();
  // A 200 and a 404 alike: the head arrives while the server still holds the
  // rest of the body back, and every body byte goes to the sink.
  for (int status : {200, 404}) {
    release = false;
    std::string body;
    std::optional<int> head_status;
    bool body_before_head = false;
    auto res = client->send_streaming(
        get(server.base_url() + "/" + std::to_string(status)),
        [&](int s, const http::Headers& headers) {
          head_status = s;
          EXPECT_TRUE(headers.get("content-type").has_value());
          // Lets the server go on to the second piece. If the client reported the head only after
          // the whole body, the server would wait for this and the client for the server.
          release = true;
          return true;
        },
        [&](std::span<const std::uint8_t> data) {
          if (!head_status) body_before_head = true;
          body.append(reinterpret_cast<const char*>(data.data()), data.size());
          return true;
        });
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(head_status, status);
    EXPECT_FALSE(body_before_head);
    EXPECT_EQ(body, "piece1piece2");
    EXPECT_TRUE(res->body.empty());
  }
  // A head that is refused stops the transfer before any body is read.
  release = false;
  bool sink_called = false;
  // release stays false here, so the server keeps the second piece back; the refusal has to end
  // the call without waiting for it.
  auto res = client->send_streaming(
      get(server.base_url() + "/500"), [](int, const http::Headers&) { return false; },
      [&](std::span<const std::uint8_t>) {
        sink_called = true;
        return true;
      });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, http::ErrorKind::Cancelled);
  EXPECT_FALSE(sink_called);
}

// set_header replaces an earlier value whatever the case of the name, so "X-One" removes "x-one".
// add_header keeps both values, in the order in which they were added.
TEST(HttpClient, AddedHeadersRepeatAndSetHeadersReplace) {
  FakeServer server;
  server.route("GET", "/h", [](const FakeRequest&) { return FakeResponse::text("ok"); });
  auto client = make_client();
  http::Request r = get(server.base_url() + "/h");
  r.set_header("x-one", "a");
  r.set_header("X-One", "b");
  r.add_header("x-two", "1");
  r.add_header("x-two", "2");
  ASSERT_TRUE(client->send(r));
  auto logged = server.requests().back();
  std::vector<std::string> one, two;
  for (const auto& h : logged.headers) {
    // Accepts both spellings, so a leftover first value would be collected as well and make the
    // comparison fail.
    if (h.name == "x-one" || h.name == "X-One") one.push_back(h.value);
    if (h.name == "x-two") two.push_back(h.value);
  }
  EXPECT_EQ(one, std::vector<std::string>{"b"});
  EXPECT_EQ(two, (std::vector<std::string>{"1", "2"}));
}

TEST(HttpClient, ASlowSinkIsNotAStalledServer) {
  FakeServer server;
  server.route("GET", "/s", [&server](const FakeRequest&) {
    FakeResponse res = FakeResponse::bytes({});
    int n = 0;
    res.stream = [n, &server](std::string& out) mutable {
      // n is 1 after the first call, which sends at once; the second and third calls pause for 500
      // ms first, and the fourth ends the body. Three pieces of 100 bytes make the 300 expected
      // below.
      if (n++ == 3) return false;
      if (n > 1 && !server.sleep_for(500ms)) return false;
      out = std::string(100, 'x');
      return true;
    };
    return res;
  });
  auto client = make_client({.idle_timeout = 300ms});
  std::size_t got = 0;
  // The sink sits on each piece for longer than the idle limit, and the
  // server is silent for less than the limit after the sink returns.
  auto res = client->send_to(get(server.base_url() + "/s"), [&](std::span<const std::uint8_t> data) {
    // The sink holds a piece for 400 ms, and the next one comes about 100 ms after it returns. The
    // idle clock must therefore leave out the sink's time: counted from the last arrival, the gap
    // would be 500 ms, over the limit of 300 ms.
    std::this_thread::sleep_for(400ms);
    got += data.size();
    return true;
  });
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(got, 300u);
}
