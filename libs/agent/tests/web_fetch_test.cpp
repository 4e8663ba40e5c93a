// web_fetch against loopback servers: bodies as python decodes them, the
// limit, failures, and the address rules that keep a model away from this
// machine and its networks.
#include "tools_test_util.hpp"

#include "agent/tools/web_fetch.hpp"
#include "support/fake_server.hpp"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tarnelo::agent::test {
namespace {

using testing::FakeResponse;
using testing::FakeServer;

struct WebFixture {
  ToolsFixture f;
  FakeServer server;
  RunScopes run;
  WebFetchOptions options;

  WebFixture() {
    auto client = platform::http::Client::create();
    EXPECT_TRUE(client);
    f.context->http = *client;
    run.allow_web = true;
    options.test_peers.insert("127.0.0.1:" + std::to_string(server.port()));
  }
  std::string fetch(const std::string& url, std::optional<WebFetchOptions> with = std::nullopt) {
    auto tool = make_web_fetch_tool(f.context, with.value_or(options));
    auto answer = tool->call({{"url", url}}, run);
    return answer ? *answer : tool_error_text(answer.error());
  }
  std::string url(const std::string& path) const { return server.base_url() + path; }
};

// What python makes of the first MiB of each file, in one run.
std::vector<std::string> python_lossy(const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                   "import sys, json\n"
                                   "out = [open(p, 'rb').read()[:1048576].decode('utf-8', 'replace') for p in sys.argv[1:]]\n"
                                   "sys.stdout.write(json.dumps(out))\n"};
  for (const auto& f : files) argv.push_back(f.string());
  auto py = testing::run_process(argv);
  EXPECT_EQ(py.exit_code, 0) << py.err;
  return nlohmann::json::parse(py.out).get<std::vector<std::string>>();
}

TEST(WebFetch, OfferedOnlyWithWebAccessAndAClient) {
  ToolsFixture f;
  auto has_fetch = [&](bool allow) {
    for (auto& t : build_tool_set(f.context, allow))
      if (t->name() == "web_fetch") return true;
    return false;
  };
  EXPECT_FALSE(has_fetch(true));
  f.context->http = *platform::http::Client::create();
  EXPECT_FALSE(has_fetch(false));
  EXPECT_TRUE(has_fetch(true));
  EXPECT_EQ(build_tool_set(f.context, true).back()->name(), "web_fetch");
}

TEST(WebFetch, BodiesDecodeAsPythonDoes) {
  WebFixture w;
  const std::filesystem::path suite = std::filesystem::path(TARNELO_SHARED_TESTDATA) / "readability";
  if (!std::filesystem::exists(suite)) GTEST_SKIP() << "shared test data not present: " << suite;
  std::vector<std::filesystem::path> pages;
  for (const auto& dir : std::filesystem::directory_iterator(suite))
    if (std::filesystem::exists(dir.path() / "source.html")) pages.push_back(dir.path() / "source.html");
  std::sort(pages.begin(), pages.end());
  ASSERT_GE(pages.size(), 130u);
  std::map<std::string, std::string> served;
  std::mutex m;
  w.server.route("GET", "/page/{n}", [&](const testing::FakeRequest& r) {
    std::lock_guard l(m);
    auto response = FakeResponse::text(served.at(r.param("n")), 200, "text/html");
    // Random piece sizes, so characters and the limit fall across pieces.
    auto body = std::make_shared<std::string>(std::move(response.body));
    auto offset = std::make_shared<std::size_t>(0);
    auto seed = std::make_shared<std::uint32_t>(static_cast<std::uint32_t>(body->size()) | 1u);
    response.stream_length = body->size();
    response.stream = [body, offset, seed](std::string& out) {
      if (*offset >= body->size()) return false;
      *seed = *seed * 1103515245u + 12345u;
      const std::size_t n = std::min<std::size_t>(1 + (*seed >> 8) % 9000, body->size() - *offset);
      out.assign(*body, *offset, n);
      *offset += n;
      return true;
    };
    return response;
  });
  const auto expected = python_lossy(pages);
  ASSERT_EQ(expected.size(), pages.size());
  std::size_t truncated = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::ifstream in(pages[i], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    {
      std::lock_guard l(m);
      served[std::to_string(i)] = bytes;
    }
    const auto answer = nlohmann::json::parse(w.fetch(w.url("/page/" + std::to_string(i))), nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << pages[i];
    EXPECT_EQ(answer.at("status"), 200);
    EXPECT_EQ(answer.at("body").get<std::string>(), expected[i]) << pages[i];
    EXPECT_EQ(answer.at("truncated"), bytes.size() > kWebFetchBodyLimit) << pages[i];
    truncated += answer.at("truncated") == true;
  }
  EXPECT_EQ(truncated, 4u);
}

TEST(WebFetch, StatusesLimitsAndFailures) {
  WebFixture w;
  w.server.route("GET", "/missing", [](const testing::FakeRequest&) { return FakeResponse::text("no such page", 404); });
  w.server.route("GET", "/exact", [](const testing::FakeRequest&) { return FakeResponse::bytes(std::string(kWebFetchBodyLimit, 'a')); });
  w.server.route("GET", "/over", [](const testing::FakeRequest&) {
    return FakeResponse::bytes(std::string(kWebFetchBodyLimit, 'a') + "b");
  });
  w.server.route("GET", "/latin1", [](const testing::FakeRequest&) { return FakeResponse::bytes("caf\xe9"); });
  w.server.route("GET", "/slow-head", [&](const testing::FakeRequest&) {
    w.server.sleep_for(std::chrono::seconds(10));
    return FakeResponse::text("late");
  });
  w.server.route("GET", "/slow-body", [&](const testing::FakeRequest&) {
    FakeResponse r;
    r.stream_length = 100;
    auto sent = std::make_shared<bool>(false);
    r.stream = [&, sent](std::string& out) {
      if (!*sent) {
        *sent = true;
        out = "start";
        return true;
      }
      w.server.sleep_for(std::chrono::milliseconds(200));
      out.clear();
      return true;  // stalls until the client leaves
    };
    return r;
  });
  EXPECT_EQ(w.fetch(w.url("/missing")), R"({"body":"no such page","status":404,"truncated":false})");
  auto exact = nlohmann::json::parse(w.fetch(w.url("/exact")));
  EXPECT_EQ(exact.at("truncated"), false);
  EXPECT_EQ(exact.at("body").get<std::string>().size(), kWebFetchBodyLimit);
  auto over = nlohmann::json::parse(w.fetch(w.url("/over")));
  EXPECT_EQ(over.at("truncated"), true);
  EXPECT_EQ(over.at("body").get<std::string>(), std::string(kWebFetchBodyLimit, 'a'));
  EXPECT_EQ(nlohmann::json::parse(w.fetch(w.url("/latin1"))).at("body"), "caf\uFFFD");

  WebFetchOptions quick = w.options;
  quick.timeout = std::chrono::milliseconds(1500);
  EXPECT_EQ(w.fetch(w.url("/slow-head"), quick), "fetch failed: timeout");
  EXPECT_EQ(w.fetch(w.url("/slow-body"), quick), "read failed");

  struct Bad {
    std::string url;
    std::string want;
  } bad[] = {{"HTTP://example.org/", "invalid arguments: url must be http or https"},
             {"ftp://example.org/", "invalid arguments: url must be http or https"},
             {"http://", "fetch failed: connection"}};
  for (const auto& b : bad) EXPECT_EQ(w.fetch(b.url), b.want) << b.url;
  auto tool = make_web_fetch_tool(w.f.context, w.options);
  EXPECT_EQ(tool_error_text(tool->call({{"url", 3}}, w.run).error()), "invalid arguments: url is required");
  RunScopes closed;
  EXPECT_EQ(tool_error_text(tool->call({{"url", w.url("/missing")}}, closed).error()), "out of scope: network");
}

// A listener that only counts: after the calls, accept() must find nobody.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener(int family, const char* address) {
    fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &in->sin_addr);
      length = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &in6->sin6_addr);
      length = sizeof(sockaddr_in6);
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 16) != 0) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      return;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  bool was_dialled() const { return fd >= 0 && ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) >= 0; }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(WebFetch, PrivateAddressesAreNeverDialled) {
  ToolsFixture f;
  f.context->http = *platform::http::Client::create();
  RunScopes run;
  run.allow_web = true;
  Listener v4(AF_INET, "127.0.0.1");
  ASSERT_GE(v4.fd, 0);
  const std::string p = std::to_string(v4.port);
  auto tool = make_web_fetch_tool(f.context, WebFetchOptions{std::chrono::milliseconds(3000), {}});
  for (std::string host : {"127.0.0.1", "localhost", "[::1]", "0.0.0.0", "127.1", "[::ffff:127.0.0.1]"}) {
    auto answer = tool->call({{"url", "http://" + host + ":" + p + "/x"}}, run);
    ASSERT_FALSE(answer) << host;
    EXPECT_EQ(tool_error_text(answer.error()), "fetch failed: address not allowed") << host;
  }
  for (std::string url : {"http://169.254.169.254/latest/meta-data/", "http://10.0.0.1/"}) {
    auto answer = tool->call({{"url", url}}, run);
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(tool_error_text(answer.error()), "fetch failed: address not allowed") << url;
  }
  EXPECT_FALSE(v4.was_dialled());

  // The ranges themselves.
  auto v4_public = [](const char* text) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &in.sin_addr);
    return public_peer_address(reinterpret_cast<sockaddr*>(&in), sizeof in);
  };
  auto v6_public = [](const char* text) {
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &in.sin6_addr);
    return public_peer_address(reinterpret_cast<sockaddr*>(&in), sizeof in);
  };
  for (const char* a : {"0.0.0.0", "10.1.2.3", "100.64.0.1", "100.127.255.255", "127.0.0.1", "169.254.169.254",
                        "172.16.0.1", "172.31.255.255", "192.168.1.1", "198.18.0.1", "198.19.255.255", "224.0.0.1",
                        "240.0.0.1", "255.255.255.255", "192.0.0.8"})
    EXPECT_FALSE(v4_public(a)) << a;
  for (const char* a : {"8.8.8.8", "100.63.255.255", "100.128.0.1", "172.32.0.1", "198.17.0.1", "93.184.216.34"})
    EXPECT_TRUE(v4_public(a)) << a;
  for (const char* a : {"::", "::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1", "64:ff9b::7f00:1", "64:ff9b::a9fe:a9fe",
                        "64:ff9b:1::1", "fc00::1", "fd12::1", "fe80::1", "fec0::1", "ff02::1", "2001:2::1", "100::1",
                        "::127.0.0.1"})
    EXPECT_FALSE(v6_public(a)) << a;
  for (const char* a : {"2606:4700::1111", "::ffff:8.8.8.8", "64:ff9b::808:808"}) EXPECT_TRUE(v6_public(a)) << a;
}

TEST(WebFetch, RedirectsAreCheckedHopByHop) {
  WebFixture w;
  Listener other(AF_INET, "127.0.0.1");
  ASSERT_GE(other.fd, 0);
  w.server.route("GET", "/away", [&](const testing::FakeRequest&) {
    FakeResponse r = FakeResponse::empty(302);
    r.headers.push_back({"Location", "http://127.0.0.1:" + std::to_string(other.port) + "/x"});
    return r;
  });
  w.server.route("GET", "/hop/{n}", [&](const testing::FakeRequest& r) {
    const int n = std::stoi(r.param("n"));
    if (n == 0) return FakeResponse::text("arrived");
    FakeResponse hop = FakeResponse::empty(302);
    hop.headers.push_back({"Location", "/hop/" + std::to_string(n - 1)});
    return hop;
  });
  EXPECT_EQ(w.fetch(w.url("/away")), "fetch failed: address not allowed");
  EXPECT_FALSE(other.was_dialled());
  EXPECT_EQ(nlohmann::json::parse(w.fetch(w.url("/hop/5"))).at("body"), "arrived");
  EXPECT_EQ(w.fetch(w.url("/hop/6")), "fetch failed: connection");
}

}  // namespace
}  // namespace tarnelo::agent::test
