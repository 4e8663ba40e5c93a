// The WebSocket client against the fake server's WebSocket side: every frame
// kind both ways, the upgrade request, refusals with their body, and TLS
// checks.
#include "websocket/websocket.hpp"

#include "support/fake_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

using namespace tarnelo::platform::websocket;
using tarnelo::testing::FakeResponse;
using tarnelo::testing::FakeServer;
using tarnelo::testing::FakeWebSocket;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<const Client> client(bool checks_off = false) {
  auto c = build_client({.certificate_checks_off = checks_off});
  EXPECT_TRUE(c) << (c ? "" : c.error());
  return c ? *c : nullptr;
}

}  // namespace

TEST(WebSocket, EveryFrameKindBothWays) {
  FakeServer server;
  std::mutex m;
  std::vector<std::string> got;
  std::optional<std::uint16_t> close_code;
  std::atomic<bool> closed{false};
  server.ws_route("/ws", [&](FakeWebSocket& ws) {
    ws.send_text("t1");
    ws.send_binary(std::string("\x00\xFF", 2));
    ws.ping("p-1");
    for (int i = 0; i < 2; ++i)
      if (auto f = ws.read(5s)) {
        std::lock_guard l(m);
        got.push_back((f->text ? "text:" : "binary:") + f->data);
      }
    std::vector<std::string> pongs;
    while (pongs.size() < 2)
      if (auto p = ws.wait_pong(5s)) pongs.push_back(*p); else break;
    closed = ws.wait_closed(5s);
    std::lock_guard l(m);
    std::sort(pongs.begin(), pongs.end());
    for (auto& p : pongs) got.push_back("pong:" + p);
    close_code = ws.client_close_code();
  });
  auto socket = connect(*client(), server.base_url() + "/ws?x=1", "tok", {});
  ASSERT_TRUE(socket) << socket.error().text;
  std::vector<std::string> controls;
  bool ping_seen = false;
  (*socket)->on_control([&](ControlKind kind, std::string_view payload) {
    if (kind != ControlKind::Ping) return;
    controls.push_back("ping:" + std::string(payload));
    ping_seen = true;
  });
  auto a = (*socket)->read_blocking();
  ASSERT_TRUE(a.data);
  EXPECT_EQ(a.kind, FrameKind::Text);
  EXPECT_EQ(*a.data, "t1");
  auto b = (*socket)->read_blocking();
  ASSERT_TRUE(b.data);
  EXPECT_EQ(b.kind, FrameKind::Binary);
  EXPECT_EQ(*b.data, std::string("\x00\xFF", 2));
  // A read stays pending (it answers the server's ping) while frames go out
  // one at a time.
  bool read_done = false;
  ReadResult last;
  (*socket)->async_read([&](ReadResult r) {
    last = std::move(r);
    read_done = true;
  });
  EXPECT_TRUE((*socket)->write_blocking(FrameKind::Text, "up"));
  EXPECT_TRUE((*socket)->write_blocking(FrameKind::Binary, std::string("\x01", 1)));
  bool done = false, ok = false;
  (*socket)->async_pong("mine", [&](bool sent) {
    ok = sent;
    done = true;
  });
  (*socket)->run_until(done);
  EXPECT_TRUE(ok);
  // The pending read answers the server's ping before this side closes.
  (*socket)->run_until(ping_seen);
  done = false;
  (*socket)->async_close([&](bool sent) {
    ok = sent;
    done = true;
  });
  (*socket)->run_until(done);
  EXPECT_TRUE(ok);
  (*socket)->run_until(read_done);
  EXPECT_FALSE(last.data);
  server.stop();
  std::lock_guard l(m);
  EXPECT_EQ(got, (std::vector<std::string>{"text:up", std::string("binary:\x01", 8), "pong:mine", "pong:p-1"}));
  EXPECT_EQ(controls, std::vector<std::string>{"ping:p-1"});
  EXPECT_TRUE(closed.load());
  // A close frame without a status code.
  EXPECT_TRUE(!close_code || *close_code == 0 || *close_code == 1005) << *close_code;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/ws?x=1");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].header("sec-websocket-key").value_or("").size(), 24u);
}

TEST(WebSocket, ARefusalCarriesItsStatusAndBody) {
  FakeServer server;
  server.ws_route(
      "/ws", [](FakeWebSocket&) {},
      [](const tarnelo::testing::FakeRequest&) -> std::optional<FakeResponse> {
        return FakeResponse::error(403, "forbidden", "no");
      });
  auto socket = connect(*client(), server.base_url() + "/ws", "", {});
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().kind, ConnectFailure::Kind::Declined);
  EXPECT_EQ(socket.error().status, 403u);
  EXPECT_EQ(socket.error().body, R"({"error":{"code":"forbidden","message":"no"}})");
  EXPECT_FALSE(server.requests()[0].header("authorization"));

  auto nowhere = connect(*client(), "http://127.0.0.1:1/ws", "", {});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind, ConnectFailure::Kind::Transport);
  auto unreadable = connect(*client(), "ftp://127.0.0.1/ws", "", {});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, ConnectFailure::Kind::Transport);
}

TEST(WebSocket, SelfSignedOnlyWithChecksOff) {
  FakeServer server({.tls = true});
  server.ws_route("/ws", [](FakeWebSocket& ws) { ws.send_text("hi"); });
  auto refused = connect(*client(false), server.base_url() + "/ws", "", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ConnectFailure::Kind::Transport);
  // The trust store read once for the process checks every later client and
  // every later connection of one client just the same.
  auto checking = client(false);
  for (int i = 0; i < 2; ++i) {
    auto again = connect(*checking, server.base_url() + "/ws", "", {});
    ASSERT_FALSE(again) << i;
    EXPECT_EQ(again.error().kind, ConnectFailure::Kind::Transport);
  }
  auto accepted = connect(*client(true), server.base_url() + "/ws", "", {});
  ASSERT_TRUE(accepted) << accepted.error().text;
  auto frame = (*accepted)->read_blocking();
  EXPECT_EQ(frame.data, "hi");
}
