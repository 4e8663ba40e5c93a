// The API probe and the loopback forwarder against the scripted peer inside
// a real stack, and the probe's reading of replies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "apptunnel/forward.hpp"
#include "scripted_server.hpp"
#include "support/loopback_holder.hpp"
#include "support/test_helpers.hpp"

namespace tarnelo::apptunnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using K = ProbeOutcome::Kind;
using testing::ScriptedServer;
using testing::ScriptedTcpPeer;

TEST(ApiProbe, RepliesAreClassified) {
  struct Case {
    std::string reply;
    K kind;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n{\"id\":\"x\"}", K::Answer, "{\"id\":\"x\"}"},
      {"HTTP/1.0 200\r\n\r\n", K::Answer, ""},
      {"HTTP/2 200\r\n\r\n{}", K::Unrecognized, ""},
      {"HTTP/1.1 404 Not Found\r\n\r\n{}", K::Unrecognized, ""},
      {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n", K::Unrecognized, ""},
      {"", K::Unrecognized, ""},
      {"\x15\x03\x03\x00\x02\x02\x50", K::Unrecognized, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", K::Answer,
       "Wikipedia"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding:chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n", K::Answer,
       "4\r\nWiki\r\n0\r\n\r\n"},
      // The status is the second piece after any white space, Unicode's too.
      {"HTTP/1.1\xC2\xA0" "200\r\n\r\nok", K::Answer, "ok"},
      {"HTTP/1.1 2000 OK\r\n\r\n", K::Unrecognized, ""},
      // Invalid UTF-8 in the body becomes U+FFFD.
      {"HTTP/1.1 200 OK\r\n\r\na\xFF" "b", K::Answer, "a\xEF\xBF\xBD" "b"},
  };
  for (auto& c : cases) {
    auto out = classify_reply(c.reply);
    EXPECT_EQ(out.kind, c.kind) << c.reply;
    EXPECT_EQ(out.body, c.body) << c.reply;
  }
}

TEST(ApiProbe, ChunkedBodiesAreDecodedUntilTheFirstBadOrLastChunk) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
      {"4\r\nWiki\r\nzz\r\npedia\r\n", "Wiki"},
      {"a\r\nabcde", ""},
      {"4;ext=1\r\nWiki\r\n", ""},
      {" +4 \r\nWiki\r\n\r\n\r\n3\r\nabc", "Wikiabc"},
      {"-4\r\nWiki", ""},
      {"\r\nWiki", ""},
      {"A\r\n0123456789\r\n", "0123456789"},
      {"10000000000000000\r\nx", ""},  // does not fit in 64 bits
      {"4\r\nWiki", "Wiki"},
  };
  for (auto& c : cases) EXPECT_EQ(decode_chunked(c.in), c.out) << c.in;
}

std::uint16_t next_client_port(ScriptedServer& s) {
  std::lock_guard l(s.stack->mutex);
  return s.stack->next_port;
}

// Waits until the scripted server has received `n` bytes on `port`.
bool wait_received(ScriptedServer& s, std::uint16_t port, std::size_t n) {
  auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    if (s.received(port).size() >= n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

const std::string kRequest =
    "GET /api/v1/server HTTP/1.1\r\nhost: 10.72.0.1:8787\r\naccept: application/json\r\nconnection: close\r\n\r\n";

TEST(ApiProbe, AsksTheServerOverTheStackAndTellsRefusalSilenceAndEmptyApart) {
  ScriptedServer server;
  auto ip = testing::kScriptedServer;
  {
    auto port = next_client_port(server);
    auto probe = std::async(std::launch::async, [&] { return probe_api(server.stack, ip, 8787, 20s); });
    ASSERT_TRUE(wait_received(server, port, kRequest.size()));
    EXPECT_EQ(server.received(port), kRequest);
    server.send(port, "HTTP/1.1 200 OK\r\n\r\n{\"id\":\"01J\"}");
    server.fin(port);
    auto out = probe.get();
    EXPECT_EQ(out.kind, K::Answer);
    EXPECT_EQ(out.body, "{\"id\":\"01J\"}");
  }
  {
    auto port = next_client_port(server);
    auto probe = std::async(std::launch::async, [&] { return probe_api(server.stack, ip, 8787, 20s); });
    ASSERT_TRUE(wait_received(server, port, kRequest.size()));
    server.fin(port);  // closes without a byte
    EXPECT_EQ(probe.get().kind, K::Unrecognized);
  }
  server.with_peer([](ScriptedTcpPeer& p) { p.set_mode(81, ScriptedTcpPeer::Mode::Refuse); });
  EXPECT_EQ(probe_api(server.stack, ip, 81, 20s).kind, K::Failed);
  {
    // Accepts and never answers: the time-out ends it.
    auto port = next_client_port(server);
    auto started = Clock::now();
    auto probe = std::async(std::launch::async, [&] { return probe_api(server.stack, ip, 8787, 500ms); });
    EXPECT_EQ(probe.get().kind, K::Failed);
    EXPECT_GE(Clock::now() - started, 500ms);
    EXPECT_EQ(server.received(port), kRequest);
  }
}

int connect_local(const SocketAddr& to) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, to.get(), to.len), 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until end of stream; the error when the connection ends otherwise.
std::pair<std::string, int> read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return {out, 0};
    if (n < 0) return {out, errno};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(LoopbackForwarder, CarriesARequestAndItsAnswerAndPassesAResetOn) {
  testing::LogCapture logs;
  ScriptedServer server;
  auto fwd = start_forwarder(server.stack, testing::kScriptedServer, 8787);
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->local_address.text().rfind("127.0.0.1:", 0), 0u);
  auto second = start_forwarder(server.stack, testing::kScriptedServer, 8787);
  ASSERT_TRUE(second);
  EXPECT_NE(second->local_address.port(), fwd->local_address.port());

  // A request whose sender keeps its side open gets the whole answer, then
  // the end of the stream.
  {
    auto port = next_client_port(server);
    int fd = connect_local(fwd->local_address);
    ASSERT_EQ(::send(fd, "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
    ASSERT_TRUE(wait_received(server, port, 18));
    server.send(port, "HTTP/1.1 200 OK\r\n\r\nhello");
    server.fin(port);
    auto [text, err] = read_all(fd);
    EXPECT_EQ(text, "HTTP/1.1 200 OK\r\n\r\nhello");
    EXPECT_EQ(err, 0);
    ::close(fd);
  }
  // A reset inside the tunnel resets the local connection: the client must
  // not take the cut-off answer for a complete one.
  {
    auto port = next_client_port(server);
    int fd = connect_local(fwd->local_address);
    ASSERT_EQ(::send(fd, "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
    ASSERT_TRUE(wait_received(server, port, 18));
    server.send(port, "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nhalf");
    // Let the partial answer reach the client before the reset.
    char peek[8];
    ASSERT_GT(::recv(fd, peek, sizeof peek, MSG_PEEK), 0);
    server.rst(port);
    auto [text, err] = read_all(fd);
    EXPECT_EQ(err, ECONNRESET);
    ::close(fd);
  }
  // A refusing port: accepted locally, then closed without a byte.
  server.with_peer([](ScriptedTcpPeer& p) { p.set_mode(82, ScriptedTcpPeer::Mode::Refuse); });
  auto refused = start_forwarder(server.stack, testing::kScriptedServer, 82);
  ASSERT_TRUE(refused);
  int fd = connect_local(refused->local_address);
  auto [text, err] = read_all(fd);
  EXPECT_EQ(text, "");
  ::close(fd);
  auto deadline = Clock::now() + 10s;
  while (logs.lines("tunnel connection failed").empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  auto failed = logs.lines("tunnel connection failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back()["error"], "the tunnel connection was refused");
  EXPECT_EQ(failed.back()["remote"], "10.72.0.1:82");

  // Aborting the forwarder frees its port.
  auto address = fwd->local_address;
  fwd->task.abort();
  deadline = Clock::now() + 10s;
  bool closed = false;
  while (!closed && Clock::now() < deadline) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    closed = ::connect(s, address.get(), address.len) != 0;
    ::close(s);
    if (!closed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed);
}

std::size_t open_tunnel_sockets(ScriptedServer& server) {
  std::lock_guard l(server.stack->mutex);
  return server.stack->sockets.size();
}

// The tunnel carries this user's session: another user's connections are
// closed without a byte and never reach the server, while this process's
// own go through.
TEST(LoopbackForwarder, AnotherUsersConnectionsAreClosedAndNeverReachTheServer) {
  if (auto why = tarnelo::testing::other_user_unavailable()) GTEST_SKIP() << *why;
  ScriptedServer server;
  auto fwd = start_forwarder(server.stack, testing::kScriptedServer, 8787);
  ASSERT_TRUE(fwd);
  tarnelo::testing::LoopbackHolder nobody(fwd->local_address.port(), 3, true, 3, kRequest);
  const auto& report = nobody.report();
  ASSERT_TRUE(report.is_object()) << report.dump();
  EXPECT_EQ(report["held"], 3);
  EXPECT_EQ(report["closed"], 3);
  EXPECT_EQ(report["answer"], "");
  EXPECT_EQ(open_tunnel_sockets(server), 0u);

  auto port = next_client_port(server);
  int fd = connect_local(fwd->local_address);
  ASSERT_EQ(::send(fd, kRequest.data(), kRequest.size(), 0), static_cast<ssize_t>(kRequest.size()));
  ASSERT_TRUE(wait_received(server, port, kRequest.size()));
  server.send(port, "HTTP/1.1 200 OK\r\n\r\nours");
  server.fin(port);
  EXPECT_EQ(read_all(fd).first, "HTTP/1.1 200 OK\r\n\r\nours");
  ::close(fd);
}

// Another process of this user that opens all it can leaves the last
// kOwnReserve slots to this process (the program's own requests).
TEST(LoopbackForwarder, TheLastSlotsWaitForThisProcessesOwnConnections) {
  ScriptedServer server;
  auto fwd = start_forwarder(server.stack, testing::kScriptedServer, 8787);
  ASSERT_TRUE(fwd);
  tarnelo::testing::LoopbackHolder greedy(fwd->local_address.port(), static_cast<int>(kMaxForwarded), false,
                                         static_cast<int>(kOwnReserve));
  ASSERT_TRUE(greedy.report().is_object()) << greedy.report().dump();
  EXPECT_EQ(greedy.report()["held"], kMaxForwarded);
  EXPECT_EQ(greedy.report()["closed"], kOwnReserve);
  auto deadline = Clock::now() + 60s;
  while (open_tunnel_sockets(server) < kMaxForwarded - kOwnReserve && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::vector<int> ours;
  for (std::size_t i = 0; i < kOwnReserve; ++i) ours.push_back(connect_local(fwd->local_address));
  deadline = Clock::now() + 60s;
  while (open_tunnel_sockets(server) < kMaxForwarded && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(open_tunnel_sockets(server), kMaxForwarded);
  // Every one of ours is still open: nothing came back on any of them.
  for (int fd : ours) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
  }
  for (int fd : ours) ::close(fd);
}

// A client on a dual-stack IPv6 socket reaches 127.0.0.1 as ::ffff:127.0.0.1;
// the kernel's table then lists its socket in the IPv6 form. It is still
// this process's own connection.
TEST(LoopbackForwarder, AConnectionFromAnIpv6SocketToTheMappedAddressIsKnown) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) GTEST_SKIP() << "no IPv6 sockets here";
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = at.sin_port;
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const LoopbackPeer peer = loopback_peer(accepted);
  EXPECT_TRUE(peer.known);
  EXPECT_TRUE(peer.same_user);
  EXPECT_TRUE(peer.this_process);
  ::close(accepted);
  ::close(client);
  ::close(listener);
}

// Beyond the limit, connections are closed at once while those already open
// keep working.
TEST(LoopbackForwarder, KeepsToItsLimitOfOpenConnections) {
  testing::LogCapture logs;
  ScriptedServer server;
  auto fwd = start_forwarder(server.stack, testing::kScriptedServer, 8787);
  ASSERT_TRUE(fwd);
  std::vector<int> open;
  for (std::size_t i = 0; i < kMaxForwarded; ++i) open.push_back(connect_local(fwd->local_address));
  // Every one of them reached the server.
  auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    std::size_t n = 0;
    {
      std::lock_guard l(server.stack->mutex);
      n = server.stack->sockets.size();
    }
    if (n >= kMaxForwarded) break;
    std::this_thread::sleep_for(20ms);
  }
  int extra = connect_local(fwd->local_address);
  auto [text, err] = read_all(extra);
  EXPECT_EQ(text, "");
  EXPECT_EQ(err, 0);
  ::close(extra);
  EXPECT_EQ(logs.lines("tunnel forwarder refused a connection; too many open").size(), 1u);
  // The first connection still works.
  pollfd p{open[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  for (int fd : open) ::close(fd);
}

// Connections that ended on the local side leave their tunnel sockets
// closing (the server acknowledged our FIN and stays silent: Fin-Wait-2).
// Each still holds its buffers, so they count toward the limit until the
// stack lets them go.
TEST(LoopbackForwarder, SocketsStillClosingCountTowardTheLimit) {
  testing::LogCapture logs;
  ScriptedServer server;
  auto fwd = start_forwarder(server.stack, testing::kScriptedServer, 8787);
  ASSERT_TRUE(fwd);
  std::vector<int> open;
  for (std::size_t i = 0; i < kMaxForwarded; ++i) open.push_back(connect_local(fwd->local_address));
  auto wait_for = [&](auto&& done) {
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      {
        std::lock_guard l(server.stack->mutex);
        if (done()) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(wait_for([&] { return server.stack->sockets.size() >= kMaxForwarded; }));
  // The local clients reset their connections.
  for (int fd : open) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }
  ASSERT_TRUE(wait_for([&] {
    if (server.stack->closing.size() < kMaxForwarded) return false;
    for (auto h : server.stack->closing)
      if (server.stack->sockets.get(h).state() != platform::netstack::TcpState::FinWait2) return false;
    return true;
  })) << "every ended connection's socket waits in Fin-Wait-2";
  int extra = connect_local(fwd->local_address);
  auto [text, err] = read_all(extra);
  EXPECT_EQ(text, "");
  ::close(extra);
  EXPECT_EQ(logs.lines("tunnel forwarder refused a connection; too many open").size(), 1u);
}

}  // namespace
}  // namespace tarnelo::apptunnel
