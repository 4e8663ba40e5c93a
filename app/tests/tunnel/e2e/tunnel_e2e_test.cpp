// Server calls through the in-app tunnel against wireguard-go and the fake
// server in this process's private namespace, or without namespaces against
// our own responder on loopback (see main.cpp).
#include "app/tests/commands/one_call_program.hpp"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/commands/mod.hpp"
#include "app/start.hpp"
#include "app/servers/server_calls.hpp"
#include "app/tunnel/tunnel.hpp"
#include "base/codec.hpp"
#include "base/json.hpp"
#include "support/fake_admin.hpp"
#include "support/fake_api.hpp"
#include "support/fake_rendezvous.hpp"
#include "support/fake_server.hpp"
#include "support/loopback_holder.hpp"
#include "support/test_helpers.hpp"
#include "support/tunnel_responder.hpp"
#include "support/udp_proxy.hpp"
#include "support/wireguard_go.hpp"

namespace tarnelo::app::e2e {
extern std::string g_netns_refused;
namespace {

using namespace std::chrono_literals;
using testing::FakeAdmin;
using testing::FakeApi;
using testing::FakeServer;

const char* kDeviceId = "01ARZ3NDEKTSV4RRFFQ69G5FAW";
const std::string kNoApi = "the tunnel is up, but the server's API does not answer on its tunnel address";

using testing::wait_until;

// A TCP listener that answers the first `close_first` connections it accepts
// with a 404 and ends its side, and holds every later one open without a
// word: an API that hangs.
class HangingApi {
 public:
  HangingApi(const char* ip, std::uint16_t port, int close_first) : close_first_(close_first) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("the hanging API cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (accepted_.load() < close_first_) {
          // Read the request first: closing on unread bytes would reset.
          char buf[4096];
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 5000) > 0) (void)::recv(c, buf, sizeof buf, 0);
          const char reply[] = "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
          (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
          ::shutdown(c, SHUT_WR);
        }
        held_.push_back(c);
        ++accepted_;
      }
    });
  }
  ~HangingApi() {
    thread_.request_stop();
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  int close_first_;
  std::atomic<int> accepted_{0};
  std::vector<int> held_;  // the thread's own
  std::jthread thread_;
};

struct WorldOptions {
  bool tls = false;
  bool insecure_tls = false;
  // Another server (its own id) answers on 10.72.0.1:8787 instead.
  bool stranger_on_tunnel = false;
  // A hanging API (HangingApi, closing this many first) on 10.72.0.1:8787
  // instead of the server; -1: none.
  int hanging_api = -1;
  // The tunnels' name lookup and route moment (none: the program's own).
  TunnelSettings tunnel{};
};

// The server (fake + wireguard-go, or without namespaces fake + our own
// responder) and the program's state with the server's record and login.
struct World {
  testing::LogCapture logs{"info"};
  testing::TempDir dir;
  std::optional<testing::WireGuardGo> wg;
  std::unique_ptr<testing::TunnelResponder> responder;
  std::uint16_t relayed_port = 0;  // where the responder carries the tunnel's TCP
  FakeServer server;
  FakeApi api{server, "S"};
  FakeAdmin admin{server, "tok"};
  std::unique_ptr<FakeServer> stranger;
  std::unique_ptr<FakeApi> stranger_api;
  std::unique_ptr<HangingApi> hanging;
  SharedState state;
  std::string url;

  explicit World(WorldOptions o = {}) : server(testing::FakeServerOptions{.tls = o.tls}) {
    if (!g_netns_refused.empty()) {
      // The same server (or the stranger) behind our own responder, reached
      // on a port of its own.
      if (o.hanging_api >= 0) {
        hanging = std::make_unique<HangingApi>("127.0.0.1", 0, o.hanging_api);
        relayed_port = hanging->port();
      } else if (o.stranger_on_tunnel) {
        stranger = std::make_unique<FakeServer>();
        stranger_api = std::make_unique<FakeApi>(*stranger, "Other");
        relayed_port = stranger->listen_also("127.0.0.1", 0, false);
      } else {
        relayed_port = server.listen_also("127.0.0.1", 0, o.tls);
      }
      responder = std::make_unique<testing::TunnelResponder>(platform::netstack::Ipv4::of(10, 72, 0, 1), 8787,
                                                           relayed_port);
      admin.use_responder([r = responder.get()](const std::string& key, const std::string& address) {
        EXPECT_TRUE(r->set_peer(key, address)) << key << " " << address;
      });
    } else {
      wg.emplace("wge" + std::to_string(::getpid()));
      admin.use_wg_interface(wg->name());
    }
    admin.set_device_tunnel(direct_tunnel());
    if (!responder && o.hanging_api >= 0) {
      hanging = std::make_unique<HangingApi>("10.72.0.1", 8787, o.hanging_api);
    } else if (!responder && o.stranger_on_tunnel) {
      stranger = std::make_unique<FakeServer>();
      stranger_api = std::make_unique<FakeApi>(*stranger, "Other");
      stranger->listen_also("10.72.0.1", 8787, false);
    } else if (!responder) {
      server.listen_also("10.72.0.1", 8787, o.tls);
    }
    // The HTTP client reads the switch when the state makes it.
    if (o.insecure_tls)
      ::setenv("TARNELO_INSECURE_TLS", "1", 1);
    else
      ::unsetenv("TARNELO_INSECURE_TLS");
    StateSeams seams;
    seams.tunnel = std::move(o.tunnel);
    auto s = load_state(dir.path(), make_memory_keychain(), nullptr, true, nullptr, std::move(seams));
    ::unsetenv("TARNELO_INSECURE_TLS");
    EXPECT_TRUE(s);
    state = *s;
    url = o.tls ? "https://localhost:" + std::to_string(server.port()) : server.base_url();
    EXPECT_TRUE(update_registry(*state, [&](Prefs& p) {
      p.servers.push_back(
          ServerRecord{url, *Ulid::parse(api.server_id()), "S", "ann", *Ulid::parse(kDeviceId), {}, {}});
    }));
    EXPECT_TRUE(state->keychain->set("token:" + url, "tok"));
  }
  // The tunnel threads end with the test (see TunnelSetUp's fixture).
  ~World() {
    stop_app_tunnel(*state, url);
    EXPECT_TRUE(apptunnel::wait_for_tasks(10'000ms));
  }

  // The server's side of the tunnel, whichever it is.
  const platform::wireguard::Key& server_key() const { return wg ? wg->pub : responder->pub; }
  std::uint16_t server_udp_port() const { return wg ? wg->port : responder->port(); }
  FakeAdmin::DeviceTunnel direct_tunnel() const {
    return {testing::wg_key_text(server_key()), "127.0.0.1:" + std::to_string(server_udp_port()), nullptr, {}};
  }
  std::vector<std::string> server_peers() { return wg ? wg->peers() : responder->peers(); }
  void add_device(const std::string& key) {
    if (wg)
      wg->set_peer(key, "10.72.0.5/32");
    else
      ASSERT_TRUE(responder->set_peer(key, "10.72.0.5"));
  }
  // The server keeps the device's side alive every second from now on.
  void keep_device_alive() {
    if (wg)
      wg->set_peer(device_key(), "10.72.0.5/32", std::nullopt, 1);
    else
      responder->set_keepalive(1);
  }
  // Where the server last heard the device from.
  std::string server_sees_device() { return wg ? wg->endpoint(device_key()) : responder->endpoint(); }
  void move_server_port() {
    if (wg)
      wg->set_listen_port(testing::free_udp_port());
    else
      ASSERT_TRUE(responder->set_listen_port(testing::free_udp_port()));
  }
  void kill_server_tunnel() {
    if (wg)
      wg->kill();
    else
      responder->kill();
  }
  // How a request that came through the tunnel looks to the fake: from the
  // device's tunnel address on 8787, or carried out by the responder.
  std::string tunnel_peer() const { return wg ? "10.72.0.5" : "127.0.0.1"; }
  std::uint16_t tunnel_local_port() const { return wg ? 8787 : relayed_port; }

  std::optional<TunnelRecord> record() {
    auto p = registry_snapshot(*state);
    auto it = p.app_tunnels.find(url);
    if (it == p.app_tunnels.end()) return std::nullopt;
    return it->second;
  }
  bool running() { return tunnel_running(*state, url); }
  bool routed() { return server_map_lookup(*state->api_bases, url); }
  nlohmann::json status() { return app_tunnel_status_json(*state, url); }
  // The device's public key as wg lists it.
  std::string device_key() {
    auto k = keychain_get(state->keychain, "wireguard:" + url);
    if (!k || !*k) return "";
    auto bytes = base::base64url_decode(**k);
    platform::wireguard::Key secret{};
    std::copy(bytes->begin(), bytes->end(), secret.begin());
    return testing::wg_key_text(platform::wireguard::x25519_public(secret));
  }
  // The "tunnel path" lines so far: {path, from}.
  bool path_moved(const std::string& to, const std::string& from) {
    for (const auto& l : logs.lines("tunnel path"))
      if (l.value("path", "") == to && (from.empty() ? l["from"].is_null() : l.value("from", "") == from)) return true;
    return false;
  }
};

// The server's tunnel known only through the rendezvous: its candidate is a
// UDP proxy in front of wireguard-go, and the rendezvous relays to it too.
struct Rendezvoused {
  testing::FakeRendezvous rv;
  testing::UdpProxy proxy;
  rendezvous::Key32 server_key{};

  explicit Rendezvoused(World& w) : proxy(w.server_udp_port(), 3) {
    std::copy(w.server_key().begin(), w.server_key().end(), server_key.begin());
    rv.hold_registration(server_key, {rendezvous::SocketAddr::v4(127, 0, 0, 1, proxy.port())});
    rv.relay_to(server_key, rendezvous::SocketAddr::v4(127, 0, 0, 1, w.server_udp_port()));
    w.admin.set_device_tunnel(FakeAdmin::DeviceTunnel{testing::wg_key_text(w.server_key()), "", rv.endpoint(), {}});
  }
};

TEST(TunnelEndToEnd, ADirectPathCarriesTheServerCalls) {
  World w;
  ensure_app_tunnel(*w.state, w.url);
  auto rec = w.record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->address, "10.72.0.5");
  ASSERT_FALSE(w.device_key().empty());
  EXPECT_EQ(w.server_peers(), std::vector<std::string>{w.device_key()});
  EXPECT_TRUE(w.admin.wg_errors().empty());

  ASSERT_TRUE(wait_until([&] { return w.routed(); }, 60s)) << w.status().dump();
  EXPECT_TRUE(api_base(*w.state->api_bases, w.url).starts_with("http://127.0.0.1:"));
  auto st = w.status();
  EXPECT_EQ(st["state"], "direct");
  EXPECT_EQ(st["carrying"], true);
  EXPECT_EQ(st["linked"], false);
  EXPECT_EQ(st["tunnelIp"], "10.72.0.5");
  EXPECT_FALSE(st.contains("reason")) << st.dump();
  EXPECT_EQ(w.record()->api_port, 8787);

  // Only the tunnel address answers now.
  w.server.refuse_on_primary(true);
  w.server.clear_requests();
  for (int i = 0; i < 3; ++i) {
    auto r = server_json(*w.state, w.url, "GET", "/tunnel/status");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->value("enabled", false), true);
  }
  auto seen = w.server.requests("GET", "/api/v1/tunnel/status");
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.peer, w.tunnel_peer());
    EXPECT_EQ(r.local_port, w.tunnel_local_port());
  }
  if (w.responder) {
    EXPECT_GT(w.responder->carried(), 0u);
  }
  EXPECT_EQ(server_status(*w.state, w.url), ServerStatus::Ok);
}

// The loopback forwarder serves this user only: a second local user's
// request through it gets nothing, and 300 connections that user holds leave
// the program's own calls going through.
TEST(TunnelEndToEnd, AnotherLocalUserNeitherReachesTheServerNorCrowdsOutTheProgram) {
  if (auto why = testing::other_user_unavailable()) GTEST_SKIP() << *why;
  World w;
  ensure_app_tunnel(*w.state, w.url);
  ASSERT_TRUE(wait_until([&] { return w.routed(); }, 60s)) << w.status().dump();
  const std::string base = api_base(*w.state->api_bases, w.url);
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  const int port = std::stoi(base.substr(std::string("http://127.0.0.1:").size()));
  w.server.refuse_on_primary(true);
  w.server.clear_requests();

  testing::LoopbackHolder nobody(port, 300, true, 300,
                                 "GET /api/v1/server HTTP/1.1\r\nhost: 10.72.0.1:8787\r\nconnection: close\r\n\r\n");
  const auto& report = nobody.report();
  ASSERT_TRUE(report.is_object()) << report.dump();
  EXPECT_EQ(report["held"], 300);
  EXPECT_EQ(report["closed"], 300);
  EXPECT_EQ(report["answer"], "");
  EXPECT_TRUE(w.server.requests("GET", "/api/v1/server").empty());
  for (int i = 0; i < 5; ++i) {
    auto r = server_json(*w.state, w.url, "GET", "/tunnel/status");
    ASSERT_TRUE(r) << r.error().message;
  }
  EXPECT_EQ(w.server.requests("GET", "/api/v1/tunnel/status").size(), 5u);
}

TEST(TunnelEndToEnd, WithoutAnEndpointTheServersCandidateIsPunched) {
  World w;
  Rendezvoused r(w);
  ensure_app_tunnel(*w.state, w.url);
  ASSERT_EQ(w.record()->endpoint, "");
  ASSERT_TRUE(wait_until([&] { return w.routed(); }, 60s)) << w.status().dump();
  auto st = w.status();
  EXPECT_EQ(st["state"], "punched");
  EXPECT_EQ(st["rendezvous"], r.rv.endpoint());
  EXPECT_TRUE(w.path_moved("punched", ""));
  EXPECT_GT(r.proxy.forwarded(), 0u);
  EXPECT_EQ(r.rv.relayed_count(), 0u);
  auto call = server_json(*w.state, w.url, "GET", "/tunnel/status");
  ASSERT_TRUE(call) << call.error().message;
  auto seen = w.server.requests("GET", "/api/v1/tunnel/status").back();
  EXPECT_EQ(seen.peer, w.tunnel_peer());
  EXPECT_EQ(seen.local_port, w.tunnel_local_port());
}

TEST(TunnelEndToEnd, ABlockedCandidateIsRelayedAndLeftOnceItPunches) {
  World w;
  Rendezvoused r(w);
  r.proxy.set_black_hole(true);
  ensure_app_tunnel(*w.state, w.url);
  ASSERT_TRUE(wait_until([&] { return w.routed(); }, 60s)) << w.status().dump();
  EXPECT_EQ(w.status()["state"], "relayed");
  EXPECT_GT(r.rv.relayed_count(), 0u);
  bool waited = false;
  for (const auto& l : w.logs.lines("tunnel path"))
    if (l.value("path", "") == "relayed") waited = l.value("after_ms", 0) >= 3000;
  EXPECT_TRUE(waited) << w.logs.text();

  // The candidate opens and punches toward the device's address; the server
  // keeps its side alive, so its next keepalive comes the new way.
  w.keep_device_alive();
  r.proxy.set_black_hole(false);
  auto device_pub = base::base64_decode(w.device_key());
  ASSERT_TRUE(device_pub && device_pub->size() == 32);
  rendezvous::Key32 device{};
  std::copy(device_pub->begin(), device_pub->end(), device.begin());
  auto registered = r.rv.registration(device);
  ASSERT_TRUE(registered);
  const auto punch = rendezvous::encode_rendezvous_punch(r.server_key);
  int looks = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        // Every three seconds: a keepalive from us resets the server's
        // one-second persistent keepalive.
        if (looks++ % 150 == 0) r.proxy.send_from_proxy(registered->observed.port, punch);
        return w.path_moved("punched", "relayed");
      },
      60s))
      << "server sees us at " << w.server_sees_device() << ", proxy forwarded " << r.proxy.forwarded()
      << ", dropped " << r.proxy.dropped() << ", proxy at " << r.proxy.port() << " upstream " << r.proxy.upstream_port()
      << "\n"
      << w.logs.text();
  ASSERT_TRUE(wait_until([&] { return w.status()["state"] == "punched" && w.routed(); }, 60s)) << w.status().dump();
}

TEST(TunnelEndToEnd, ThePathFollowsTheServerToANewPort) {
  World w;
  // 10 MiB of seeded bytes, served on both addresses.
  const std::string big = testing::random_bytes(10u << 20, 49);
  w.server.route("GET", "/bulk", [&](const testing::FakeRequest&) { return testing::FakeResponse::bytes(big); });
  ensure_app_tunnel(*w.state, w.url);
  ASSERT_TRUE(wait_until([&] { return w.routed(); }, 60s)) << w.status().dump();

  // The server moves to another port and keeps our peer alive from there.
  w.keep_device_alive();
  w.move_server_port();
  ASSERT_TRUE(wait_until([&] { return w.path_moved("punched", "direct"); }, 60s)) << w.logs.text();
  EXPECT_EQ(w.status()["endpoint"], "127.0.0.1:" + std::to_string(w.server_udp_port()));

  w.server.refuse_on_primary(true);
  platform::http::Request get;
  get.url = api_base(*w.state->api_bases, w.url) + "/bulk";
  auto answer = w.state->http_client->send(get);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  const auto sent = w.dir.path() / "sent", got = w.dir.path() / "got";
  std::ofstream(sent, std::ios::binary) << big;
  std::ofstream(got, std::ios::binary).write(reinterpret_cast<const char*>(answer->body.data()),
                                              static_cast<std::streamsize>(answer->body.size()));
  auto sum = [](const std::filesystem::path& p) { return testing::run_process({"/usr/bin/sha256sum", p.string()}).out.substr(0, 64); };
  EXPECT_EQ(sum(got), sum(sent));
  auto seen = w.server.requests("GET", "/bulk");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].peer, w.tunnel_peer());
  EXPECT_EQ(seen[0].local_port, w.tunnel_local_port());
}

TEST(TunnelEndToEnd, ATunnelThatStopsAnsweringHandsTheCallsBack) {
  World w;
  ensure_app_tunnel(*w.state, w.url);
  ASSERT_TRUE(wait_until([&] { return w.routed(); }, 60s)) << w.status().dump();
  w.kill_server_tunnel();
  // One call whose data finds no answer; given up once the route is gone.
  std::stop_source give_up;
  std::jthread call([&] { (void)server_json(*w.state, w.url, "GET", "/tunnel/status", std::nullopt, give_up.get_token()); });
  ASSERT_TRUE(wait_until([&] { return !w.routed(); }, 60s));
  give_up.request_stop();
  call.join();
  EXPECT_EQ(w.status()["reason"],
            "no answer to data through the tunnel (direct); using the server's address, next try in 1 min");
  EXPECT_EQ(w.status()["state"], "off");
  EXPECT_EQ(w.logs.lines("in-app tunnel has no path; using the server's address").size(), 1u);

  w.server.clear_requests();
  auto r = server_json(*w.state, w.url, "GET", "/tunnel/status");
  ASSERT_TRUE(r) << r.error().message;
  auto seen = w.server.requests("GET", "/api/v1/tunnel/status");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].peer, "127.0.0.1");
  EXPECT_EQ(seen[0].local_port, w.server.port());
}

// A headless start brings the saved tunnel up before it answers: the route
// is there for the command's first call. One whose server has gone is waited
// for only until it fails, and the start goes on without it.
TEST(TunnelEndToEnd, AHeadlessStartWaitsForItsSavedTunnel) {
  World w;
  ensure_app_tunnel(*w.state, w.url);
  ASSERT_TRUE(wait_until([&] { return w.routed(); }, 60s)) << w.status().dump();
  stop_app_tunnel(*w.state, w.url);
  w.server.refuse_on_primary(true);

  auto next = load_state(w.dir.path(), w.state->keychain, nullptr, true);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_TRUE(server_map_lookup(*(*next)->api_bases, w.url)) << app_tunnel_status_json(**next, w.url).dump();
  w.server.clear_requests();
  auto r = server_json(**next, w.url, "GET", "/tunnel/status");
  ASSERT_TRUE(r) << r.error().message;
  auto seen = w.server.requests("GET", "/api/v1/tunnel/status");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].local_port, w.tunnel_local_port());
  stop_app_tunnel(**next, w.url);

  w.server.refuse_on_primary(false);
  w.kill_server_tunnel();
  auto without = load_state(w.dir.path(), w.state->keychain, nullptr, true);
  ASSERT_TRUE(without) << without.error().message;
  EXPECT_FALSE(server_map_lookup(*(*without)->api_bases, w.url));
  auto direct = server_json(**without, w.url, "GET", "/tunnel/status");
  EXPECT_TRUE(direct) << direct.error().message;
  stop_app_tunnel(**without, w.url);
}

TEST(TunnelEndToEnd, OnlyTheServersOwnTunnelOffRemovesTheRecord) {
  World w;
  ensure_app_tunnel(*w.state, w.url);
  ASSERT_TRUE(w.running());
  ASSERT_TRUE(wait_until([&] { return w.routed(); }, 60s)) << w.status().dump();

  w.admin.set_device_tunnel(std::nullopt);
  ensure_app_tunnel(*w.state, w.url);
  EXPECT_FALSE(w.record());
  EXPECT_FALSE(w.running());
  EXPECT_FALSE(w.routed());
  EXPECT_EQ(w.status()["reason"], "the server's tunnel is off; using the server's address");
  EXPECT_FALSE(w.device_key().empty());  // the key stays for the next set-up

  w.admin.set_device_tunnel(w.direct_tunnel());
  ensure_app_tunnel(*w.state, w.url);
  ASSERT_TRUE(w.running());
  w.server.stop();  // connections refused, on both addresses
  ensure_app_tunnel(*w.state, w.url);
  EXPECT_TRUE(w.record());
  EXPECT_TRUE(w.running());
  EXPECT_FALSE(w.device_key().empty());
  auto reason = tunnel_status_text(*w.state, w.url).value_or("");
  EXPECT_TRUE(reason.starts_with("the server cannot be reached")) << reason;
}

TEST(TunnelEndToEnd, AnApiThatSpeaksOnlyTlsIsAskedByTheServersOwnName) {
  World w({.tls = true, .insecure_tls = true});
  ensure_app_tunnel(*w.state, w.url);
  ASSERT_TRUE(w.record());
  ASSERT_TRUE(wait_until([&] { return w.routed(); }, 60s)) << w.status().dump();
  EXPECT_TRUE(api_base(*w.state->api_bases, w.url).starts_with("https://127.0.0.1:"));
  EXPECT_EQ(w.record()->api_https, true);
  EXPECT_EQ(w.record()->api_port, 8787);
  const std::string host = "localhost:" + std::to_string(w.server.port());
  auto identity = w.server.requests("GET", "/api/v1/server");
  bool through = false;
  for (const auto& r : identity)
    if (r.local_port == w.tunnel_local_port()) {
      through = true;
      EXPECT_EQ(r.peer, w.tunnel_peer());
      EXPECT_EQ(r.header("Host"), host);
    }
  EXPECT_TRUE(through);

  w.server.refuse_on_primary(true);
  w.server.clear_requests();
  auto r = server_json(*w.state, w.url, "GET", "/tunnel/status");
  ASSERT_TRUE(r) << r.error().message;
  auto seen = w.server.requests("GET", "/api/v1/tunnel/status");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].local_port, w.tunnel_local_port());
  EXPECT_EQ(seen[0].header("Host"), host);
}

TEST(TunnelEndToEnd, ASelfSignedTunnelApiIsRefusedAsADirectCallIs) {
  World w({.tls = true});
  // The direct call is refused, so the set-up cannot register: the record
  // and the peer are put in place as an earlier set-up left them.
  auto direct = server_json(*w.state, w.url, "GET", "/tunnel/status");
  ASSERT_FALSE(direct);
  auto secret = platform::wireguard::random_secret();
  ASSERT_TRUE(w.state->keychain->set("wireguard:" + w.url, base::base64url_encode(secret)));
  w.add_device(testing::wg_key_text(platform::wireguard::x25519_public(secret)));
  TunnelRecord rec;
  rec.address = "10.72.0.5";
  rec.server_public_key = testing::wg_key_text(w.server_key());
  rec.endpoint = "127.0.0.1:" + std::to_string(w.server_udp_port());
  ASSERT_TRUE(update_registry(*w.state, [&](Prefs& p) { p.app_tunnels[w.url] = rec; }));
  start_app_tunnel(*w.state, registry_snapshot(*w.state).servers[0]);
  ASSERT_TRUE(wait_until([&] { return w.status().value("reason", "") == kNoApi; }, 60s)) << w.status().dump();
  EXPECT_FALSE(w.routed());
  EXPECT_FALSE(w.record()->api_port);
  for (const auto& r : w.server.requests()) EXPECT_NE(r.local_port, w.tunnel_local_port()) << r.target;
}

TEST(TunnelEndToEnd, AnotherServerOnTheTunnelAddressGetsNoRoute) {
  World w({.stranger_on_tunnel = true});
  ensure_app_tunnel(*w.state, w.url);
  ASSERT_TRUE(w.running());
  ASSERT_TRUE(wait_until([&] { return w.status().value("reason", "") == kNoApi; }, 60s)) << w.status().dump();
  EXPECT_FALSE(w.routed());
  EXPECT_FALSE(w.stranger->requests("GET", "/api/v1/server").empty());  // it was asked, and is not ours
}

// A stop reaches the link check inside a probe or an identity request that
// hangs: its threads end within the exit wait, and the old tunnel's driver
// is not kept talking to the server.
TEST(TunnelEndToEnd, AStopEndsAProbeOrAnIdentityRequestThatHangs) {
  struct Case {
    const char* name;
    int close_first;  // 0: the plain probe hangs; 1: the probe gets a 404, the https identity request hangs
    int accepted;     // connections reached while hanging
  } cases[] = {{"plain probe", 0, 1}, {"https identity", 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w({.hanging_api = c.close_first});
    ensure_app_tunnel(*w.state, w.url);
    ASSERT_TRUE(w.running());
    ASSERT_TRUE(wait_until([&] { return w.hanging->accepted() >= c.accepted; }, 60s)) << w.status().dump();
    std::weak_ptr<apptunnel::TunnelHandle> engine =
        w.state->tunnels->running.read([&](const auto& m) { return m.at(w.url).handle; }).value();
    stop_app_tunnel(*w.state, w.url);
    // The program's own exit wait.
    EXPECT_TRUE(apptunnel::wait_for_tasks(2000ms));
    EXPECT_TRUE(engine.expired());
    EXPECT_FALSE(w.routed());
  }
}

// A tunnel stopped just as its link check publishes the route: the route
// stays removed (a route put back would send calls to a forwarder that is
// gone).
TEST(TunnelEndToEnd, AStoppedTunnelNeverPutsItsRouteBack) {
  std::atomic<int> stopped{0};
  World* world = nullptr;  // set before the tunnel starts
  WorldOptions options;
  options.tunnel.before_route = [&](const std::string& server) {
    if (stopped++ == 0) stop_app_tunnel(*world->state, server);
  };
  World w(std::move(options));
  world = &w;
  ensure_app_tunnel(*w.state, w.url);
  ASSERT_TRUE(wait_until([&] { return stopped.load() > 0; }, 60s)) << w.status().dump();
  EXPECT_TRUE(apptunnel::wait_for_tasks(10'000ms));
  EXPECT_FALSE(w.running());
  EXPECT_FALSE(w.routed());
  EXPECT_EQ(stopped.load(), 1);

  // Started again, the route is published as usual.
  ensure_app_tunnel(*w.state, w.url);
  ASSERT_TRUE(wait_until([&] { return w.routed(); }, 60s)) << w.status().dump();
}

}  // namespace
}  // namespace tarnelo::app::e2e

namespace tarnelo::app::e2e {
namespace {

// A name lookup that answers only once it is let go.
struct HeldLookup {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  void let_go() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  // Whether the drivers have entered `lookups` lookups within a minute.
  bool entered_by(int lookups) {
    std::unique_lock l(m);
    return cv.wait_for(l, 60s, [&] { return entered >= lookups; });
  }
};

// A world whose tunnels' every name lookup hangs until `held` lets it go.
WorldOptions held_lookups(const std::shared_ptr<HeldLookup>& held) {
  WorldOptions o;
  o.tunnel.resolver = [held](const std::string&, std::uint16_t)
      -> tl::expected<std::vector<apptunnel::SocketAddr>, std::string> {
    std::unique_lock l(held->m);
    ++held->entered;
    held->cv.notify_all();
    held->cv.wait(l, [&] { return held->open; });
    return tl::unexpected(std::string("no answer"));
  };
  return o;
}

// The world's device tunnel names a host, so its driver looks it up.
void name_a_host(World& w) {
  w.admin.set_device_tunnel(FakeAdmin::DeviceTunnel{testing::wg_key_text(w.server_key()), "tunnel.invalid:51820", nullptr, {}});
}

// The quit's wait for the tunnels is bounded even when a tunnel's driver is
// inside a name lookup that does not come back (a resolver that never
// answers): the quit returns while the lookup still hangs, and the tunnel's
// threads end once it returns.
TEST(TunnelEndToEnd, TheQuitDoesNotWaitForANameLookupThatHangs) {
  auto held = std::make_shared<HeldLookup>();
  World w(held_lookups(held));
  name_a_host(w);
  ensure_app_tunnel(*w.state, w.url);
  ASSERT_TRUE(w.running());
  ASSERT_TRUE(held->entered_by(1)) << "the driver looks the name up";
  auto quit = std::async(std::launch::async, [&] { stop_tunnels_at_exit(*w.state, 300ms); });
  const bool returned = quit.wait_for(30s) == std::future_status::ready;
  held->let_go();
  quit.wait();
  EXPECT_TRUE(returned) << "the quit waited for the name lookup";
  EXPECT_FALSE(w.running());
  EXPECT_FALSE(w.routed());
  EXPECT_TRUE(apptunnel::wait_for_tasks(10'000ms)) << "the tunnel's threads end once the lookup returns";
}

}  // namespace
}  // namespace tarnelo::app::e2e

namespace tarnelo::app::e2e {
namespace {

// Turning a tunnel off is bounded the same way: removing the server answers
// while the tunnel's driver is still inside a name lookup that does not come
// back, the tunnel is off at once, and its threads, kept meanwhile, end and
// are joined once the lookup returns.
TEST(TunnelEndToEnd, TurningATunnelOffDoesNotWaitForANameLookupThatHangs) {
  auto held = std::make_shared<HeldLookup>();
  World w(held_lookups(held));
  name_a_host(w);
  ensure_app_tunnel(*w.state, w.url);
  ASSERT_TRUE(w.running());
  ASSERT_TRUE(held->entered_by(1)) << "the driver looks the name up";
  std::weak_ptr<apptunnel::TunnelHandle> engine =
      w.state->tunnels->running.read([&](const auto& m) { return m.at(w.url).handle; }).value();
  auto removal = std::async(std::launch::async, [&] {
    return dispatch_command(*w.state, "server_remove", base::json::from_nlohmann({{"url", w.url}}));
  });
  const bool answered = removal.wait_for(30s) == std::future_status::ready;
  const bool running_meanwhile = !engine.expired();
  held->let_go();
  auto removed = removal.get();
  EXPECT_TRUE(answered) << "the removal waited for the name lookup";
  EXPECT_TRUE(running_meanwhile);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(w.running());
  EXPECT_FALSE(w.routed());
  EXPECT_FALSE(w.record());
  EXPECT_TRUE(apptunnel::wait_for_tasks(10'000ms)) << "the tunnel's threads end once the lookup returns";
  // The next stop joins what the removal kept.
  stop_app_tunnel(*w.state, w.url);
  EXPECT_TRUE(engine.expired());
}

// Off and on again while every driver's lookup hangs: each stop answers and
// keeps its tunnel aside, a new tunnel of the same server starts meanwhile,
// the quit takes the kept ones and the running one without waiting for the
// lookups, and every thread ends once they return.
TEST(TunnelEndToEnd, TunnelsTurnedOffAndOnWhileLookupsHangAreKeptAsideUntilTheQuit) {
  auto held = std::make_shared<HeldLookup>();
  World w(held_lookups(held));
  name_a_host(w);
  auto kept = [&] { return w.state->tunnels->stopping.read([](const auto& v) { return v.size(); }).value_or(99); };
  // A call that does not answer lets the lookups go, so the test fails
  // instead of hanging.
  auto answers = [&](auto call) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(30s) == std::future_status::ready) return true;
    held->let_go();
    return false;
  };
  auto started = [&](int lookups) {
    ensure_app_tunnel(*w.state, w.url);
    return held->entered_by(lookups);
  };
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(started(round)) << "the driver looks the name up";
    ASSERT_TRUE(w.running());
    ASSERT_TRUE(answers([&] { stop_app_tunnel(*w.state, w.url); })) << "the stop waited for the name lookup";
    EXPECT_FALSE(w.running());
    EXPECT_EQ(kept(), static_cast<std::size_t>(round));
  }
  ASSERT_TRUE(started(4));
  EXPECT_TRUE(w.running()) << "a new tunnel starts while the old ones hang";
  const bool quit = answers([&] { stop_tunnels_at_exit(*w.state, 300ms); });
  held->let_go();
  EXPECT_TRUE(quit) << "the quit waited for the name lookups";
  EXPECT_FALSE(w.running());
  EXPECT_EQ(kept(), 0u);
  EXPECT_TRUE(apptunnel::wait_for_tasks(10'000ms)) << "every tunnel's threads end once the lookups return";
}

}  // namespace
}  // namespace tarnelo::app::e2e

namespace tarnelo::app::e2e {
namespace {

// Starts of one server that race (a link check restarting its tunnel while
// the user turns it on again): the start whose entry replaces the other's
// keeps the replaced tunnel aside instead of joining its driver, which hangs
// in a name lookup, and the quit takes what is kept.
TEST(TunnelEndToEnd, StartsOfOneServerThatRaceDoNotWaitForANameLookupThatHangs) {
  auto held = std::make_shared<HeldLookup>();
  World w(held_lookups(held));
  name_a_host(w);
  ensure_app_tunnel(*w.state, w.url);
  ASSERT_TRUE(held->entered_by(1)) << "the driver looks the name up";
  ServerRecord record;
  for (const auto& s : registry_snapshot(*w.state).servers)
    if (s.url == w.url) record = s;
  ASSERT_EQ(record.url, w.url);

  constexpr int kStarters = 6;
  constexpr int kRounds = 3;
  std::vector<std::future<void>> starts;
  std::atomic<int> ready{0};
  for (int i = 0; i < kStarters; ++i)
    starts.push_back(std::async(std::launch::async, [&] {
      ++ready;
      while (ready.load() < kStarters) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) start_app_tunnel(*w.state, record);
    }));
  bool answered = true;
  for (auto& s : starts) answered = answered && s.wait_for(60s) == std::future_status::ready;
  const bool running = w.running();
  auto quit = std::async(std::launch::async, [&] { stop_tunnels_at_exit(*w.state, 300ms); });
  const bool quit_answered = quit.wait_for(30s) == std::future_status::ready;
  held->let_go();
  for (auto& s : starts) s.wait();
  quit.wait();
  EXPECT_TRUE(answered) << "a start waited for the name lookup of the tunnel it replaced";
  EXPECT_TRUE(running);
  EXPECT_TRUE(quit_answered) << "the quit waited for the name lookups";
  EXPECT_FALSE(w.running());
  EXPECT_TRUE(apptunnel::wait_for_tasks(10'000ms)) << "every tunnel's threads end once the lookups return";
}

}  // namespace
}  // namespace tarnelo::app::e2e
