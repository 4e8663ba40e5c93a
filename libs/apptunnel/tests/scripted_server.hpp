// A stack joined to the scripted TCP peer, which answers the stack's packets
// from a thread of its own: a server inside the tunnel without WireGuard.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "apptunnel/netstack.hpp"
#include "support/scripted_tcp_peer.hpp"

namespace tarnelo::testing {

inline constexpr auto kScriptedSelf = platform::netstack::Ipv4::of(10, 72, 0, 5);
inline constexpr auto kScriptedServer = platform::netstack::Ipv4::of(10, 72, 0, 1);

class ScriptedServer {
 public:
  ScriptedServer() {
    auto created = apptunnel::create_net_stack(kScriptedSelf, 16, 1234);
    stack = created.stack;
    thread_ = std::thread([this, p = std::move(created.packets)]() mutable {
      while (!stop_.stop_requested()) {
        auto pkt = p.recv(stop_.get_token(), std::chrono::milliseconds(10));
        if (!pkt) continue;
        std::lock_guard l(m_);
        for (auto& a : peer_.on_packet(*pkt)) stack->deliver(std::move(a));
      }
    });
  }
  ~ScriptedServer() {
    stop_.request_stop();
    thread_.join();
  }
  template <class F>
  auto with_peer(F&& f) {
    std::lock_guard l(m_);
    return f(peer_);
  }
  void send(std::uint16_t port, std::string_view text) {
    auto p = with_peer([&](ScriptedTcpPeer& peer) {
      return peer.data(port, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    });
    stack->deliver(p);
  }
  void fin(std::uint16_t port) { stack->deliver(with_peer([&](ScriptedTcpPeer& p) { return p.fin(port); })); }
  void rst(std::uint16_t port) { stack->deliver(with_peer([&](ScriptedTcpPeer& p) { return p.rst(port); })); }
  std::string received(std::uint16_t port) {
    return with_peer([&](ScriptedTcpPeer& p) {
      auto* c = p.conn(port);
      return c ? std::string(c->received.begin(), c->received.end()) : std::string();
    });
  }
  void set_next_port(std::uint16_t p) {
    std::lock_guard l(stack->mutex);
    stack->next_port = p;
  }
  std::size_t sockets() {
    std::lock_guard l(stack->mutex);
    return stack->sockets.size();
  }
  std::shared_ptr<apptunnel::NetStack> stack;

 private:
  std::mutex m_;
  ScriptedTcpPeer peer_{kScriptedServer};
  std::stop_source stop_;
  std::thread thread_;
};

}  // namespace tarnelo::testing
