/*
 * Runs the http client against a local fake server and checks the exact texts a caller sees on
 * success and on failure. Each test registers routes on its own FakeServer, then goes through
 * fetch, which chains web_get and read_body_limited and folds either failure into one string. A
 * route with a stream callback is pulled for pieces, so a test controls how much of a body arrives
 * and when.
 */
#include "http/web_get.hpp"

#include "support/fake_server.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace http = tarnelo::platform::http;
using tarnelo::testing::FakeRequest;
using tarnelo::testing::FakeResponse;
using tarnelo::testing::FakeServer;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<const http::Client> client() {
  // Made on the first call and shared by all tests in the process.
  static auto made = *http::Client::create(http::Settings{});
  return made;
}

// The prefix tells which step failed: "get: " before a response was there, "body: " while its
// content was read.
std::string fetch(const std::string& url, std::uint64_t limit, std::chrono::milliseconds timeout = 10s) {
  auto response = http::web_get(client(), url, timeout);
  if (!response) return "get: " + response.error();
  auto body = http::read_body_limited(std::move(*response), limit);
  if (!body) return "body: " + body.error();
  return *body;
}

}  // namespace

TEST(WebGet, SendsOnlyTheUserAgentAndFollowsRedirects) {
  FakeServer server;
  server.route("GET", "/page", [](const FakeRequest&) { return FakeResponse::text("hello", 200, "text/html"); });
  server.route("GET", "/hop/{n}", [](const FakeRequest& r) {
    const int n = std::stoi(r.param("n"));
    FakeResponse moved = FakeResponse::empty(302);
    moved.headers.push_back({"Location", n == 0 ? "/page" : "/hop/" + std::to_string(n - 1)});
    return moved;
  });
  EXPECT_EQ(fetch(server.base_url() + "/page", 100), "hello");
  // Read before the redirect fetches below, because those end at /page too and would add entries
  // to the log.
  const auto logged = server.requests("GET", "/page");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].header("user-agent"), "Tarnelo");
  for (const auto& h : logged[0].headers) {
    std::string name = h.name;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(name == "host" || name == "user-agent" || name == "accept") << h.name << ": " << h.value;
  }
  EXPECT_EQ(fetch(server.base_url() + "/hop/9", 100), "hello");  // ten redirects
  // /hop/10 passes through /hop/9 down to /hop/0 and then /page, eleven redirects, one past the
  // limit. The error names the address first asked for.
  EXPECT_EQ(fetch(server.base_url() + "/hop/10", 100),
            "get: error following redirect for url (" + server.base_url() + "/hop/10)");
}

TEST(WebGet, ReasonsForStatusesAddressesAndDeadServers) {
  FakeServer server;
  server.route("GET", "/gone", [](const FakeRequest&) { return FakeResponse::text("no", 404); });
  server.route("GET", "/odd", [](const FakeRequest&) { return FakeResponse::text("?", 599); });
  EXPECT_EQ(fetch(server.base_url() + "/gone", 100), "get: HTTP 404 Not Found");
  EXPECT_EQ(fetch(server.base_url() + "/odd", 100), "get: HTTP 599 <unknown status code>");
  for (const std::string bad : {"ftp://example.com/a.pdf", "http://", "https:///x", "not a url", "HTTP://x.example/"})
    EXPECT_EQ(fetch(bad, 100), "get: builder error for url (" + bad + ")");
  const std::string dead = tarnelo::testing::kDownServerUrl + "/x";
  EXPECT_EQ(fetch(dead, 100), "get: error sending request for url (" + dead + ")");
}

TEST(WebGet, TheLimitHoldsForAnnouncedAndStreamedBodies) {
  FakeServer server;
  std::atomic<int> pieces_sent{0};
  // Announces 60,000,000 bytes, then sends nothing until the client goes.
  server.route("GET", "/huge", [&](const FakeRequest&) {
    FakeResponse r;
    r.headers.push_back({"Content-Type", "application/pdf"});
    // Above the 50 MB limit used below, which is 50 * 1,048,576 = 52,428,800 bytes.
    r.stream_length = 60'000'000;
    r.stream = [&server](std::string& out) {
      out.clear();
      return server.sleep_for(20ms);
    };
    return r;
  });
  // A chunked body of n bytes, no length announced.
  server.route("GET", "/bytes/{n}", [&](const FakeRequest& req) {
    FakeResponse r;
    // Held by shared_ptr because the stream callback runs after this handler has returned; a
    // reference to a local would dangle.
    auto left = std::make_shared<std::size_t>(std::stoul(req.param("n")));
    r.stream = [left, &pieces_sent](std::string& out) {
      if (*left == 0) return false;
      // 1,048,576 bytes go out as 149 pieces of 7000 and a last one of 5576, so the limit is met
      // or crossed only in the final piece.
      const std::size_t n = std::min<std::size_t>(*left, 7000);
      out.assign(n, 'x');
      *left -= n;
      ++pieces_sent;
      return true;
    };
    return r;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(server.base_url() + "/huge", 50u << 20, 60s), "body: larger than 50 MB");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // refused up front, not after the wait
  // A body of exactly the limit passes; one byte more, in the next check, fails.
  EXPECT_EQ(fetch(server.base_url() + "/bytes/1048576", 1u << 20).size(), 1048576u);
  EXPECT_EQ(fetch(server.base_url() + "/bytes/1048577", 1u << 20), "body: larger than 1 MB");
  EXPECT_EQ(fetch(server.base_url() + "/bytes/0", 1u << 20), "");
}

TEST(WebGet, AStalledBodyRunsOutOfTime) {
  FakeServer server;
  server.route("GET", "/stall", [&](const FakeRequest&) {
    FakeResponse r;
    auto first = std::make_shared<bool>(true);
    r.stream = [first, &server](std::string& out) {
      out.clear();
      if (*first) {
        // One piece goes out first, so web_get succeeds and the timeout falls in the body read,
        // hence the "body: " prefix.
        out = "<html>";
        *first = false;
        return true;
      }
      return server.sleep_for(20ms);
    };
    return r;
  });
  const std::string url = server.base_url() + "/stall";
  EXPECT_EQ(fetch(url, 1u << 20, 400ms), "body: request or response body error for url (" + url + ")");
  // Dropping an unread response ends its transfer.
  auto response = http::web_get(client(), url, 30s);
  ASSERT_TRUE(response);
  // The status is readable with the body still streaming. The response is declared after the
  // server, so it is destroyed first.
  EXPECT_EQ(response->status(), 200);
}
