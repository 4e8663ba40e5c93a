#include "apptunnel/netstack.hpp"

#include <sodium.h>

#include <thread>

namespace tarnelo::apptunnel {

namespace ns = platform::netstack;
using Clock = std::chrono::steady_clock;

NetStack::NetStack(const ns::InterfaceConfig& config, std::uint16_t first_port)
    : iface(config), origin(Clock::now()), next_port(first_port) {}

ns::Micros NetStack::stack_time(Clock::time_point now) const {
  if (now < origin) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(now - origin).count();
}

void NetStack::deliver(Packet packet) {
  {
    std::lock_guard l(inbound_mutex);
    inbound.push_back(std::move(packet));
  }
  wake.notify_one();
}

CreatedStack create_net_stack(ns::Ipv4 address, std::uint8_t prefix_len, std::optional<std::uint64_t> seed) {
  std::uint64_t s = 0;
  if (seed) {
    s = *seed;
  } else {
    if (sodium_init() < 0) std::abort();
    randombytes_buf(&s, sizeof s);
  }
  ns::InterfaceConfig config{address, prefix_len, kStackMtu, s};
  auto first_port = static_cast<std::uint16_t>(kFirstPort + (s & 0xffff) % 20000);
  auto stack = std::make_shared<NetStack>(config, first_port);
  auto channel = std::make_shared<PacketChannel>(std::numeric_limits<std::size_t>::max());
  // The task reaches the stack through a plain reference: the stack's end
  // joins it first, and no strong reference of the task keeps it.
  stack->task = std::jthread([s = stack.get(), channel](std::stop_token st) { run_net_stack(*s, channel, st); });
  return {stack, PacketReceiver(channel)};
}

void run_net_stack(NetStack& stack, std::shared_ptr<PacketChannel> packets, std::stop_token st) {
  NetStack* s = &stack;
  while (!st.stop_requested()) {
    std::deque<Packet> taken;
    {
      std::lock_guard l(s->inbound_mutex);
      taken.swap(s->inbound);
    }
    Clock::duration wait = kMaxStackWait;
    {
      std::lock_guard l(s->mutex);
      for (auto& p : taken) s->device.receive_queue.push_back(std::move(p));
      s->iface.poll(s->stack_time(Clock::now()), s->device, s->sockets);
      while (!s->device.transmit_queue.empty()) {
        Packet p = std::move(s->device.transmit_queue.front());
        s->device.transmit_queue.pop_front();
        if (!packets->try_send(std::move(p))) return;  // the driver is gone
      }
      auto& closing = s->closing;
      for (auto it = closing.begin(); it != closing.end();) {
        const auto state = s->sockets.get(*it).state();
        if (state == ns::TcpState::Closed || state == ns::TcpState::TimeWait) {
          s->sockets.remove(*it);
          it = closing.erase(it);
        } else {
          ++it;
        }
      }
      if (auto d = s->iface.poll_delay(s->stack_time(Clock::now()), s->sockets))
        wait = std::min<Clock::duration>(std::chrono::microseconds(*d), kMaxStackWait);
    }
    s->wake.wait(st, wait);
  }
}

// Connections ----------------------------------------------------------------

namespace {
TunnelError error(TunnelError::Kind k, std::string text) { return {k, std::move(text)}; }

// Waits on `cv` under `lock` until woken, the token stops or `until` passes.
// false when it stopped for the token.
bool wait_on(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token st,
             Clock::time_point until) {
  std::stop_callback cb(st, [&] { cv.notify_all(); });
  if (st.stop_requested()) return false;
  cv.wait_until(lock, until);
  return !st.stop_requested();
}

Clock::time_point far_future() { return Clock::now() + std::chrono::hours(24 * 365); }
}  // namespace

TunnelStream::TunnelStream(std::shared_ptr<NetStack> stack, ns::SocketSet::Handle h)
    : stack_(std::move(stack)), handle_(h), cv_(std::make_shared<std::condition_variable_any>()) {}

TunnelStream::TunnelStream(TunnelStream&& o) noexcept
    : stack_(std::move(o.stack_)), handle_(o.handle_), cv_(std::move(o.cv_)) {}

tl::expected<TunnelStream, TunnelError> TunnelStream::connect(std::shared_ptr<NetStack> stack, ns::Ipv4 address,
                                                              std::uint16_t port, std::stop_token st,
                                                              Deadline caller_deadline) {
  ns::SocketSet::Handle h;
  {
    std::unique_lock l(stack->mutex);
    // Ports go round 40,000..65,000; one still held by a socket of the set is
    // skipped, so two connections to one server never share a port.
    std::optional<std::uint16_t> local;
    for (int tries = 0; tries <= kLastPort - kFirstPort && !local; ++tries) {
      std::uint16_t p = stack->next_port;
      stack->next_port = p < kLastPort ? static_cast<std::uint16_t>(p + 1) : kFirstPort;
      if (!stack->sockets.port_in_use(p)) local = p;
    }
    if (!local) return tl::unexpected(error(TunnelError::Kind::InvalidInput, "connect: no free local port"));
    auto socket = std::make_unique<ns::TcpSocket>(kSocketBuffer, kSocketBuffer);
    std::string why;
    if (!socket->connect(stack->iface, address, port, *local, why))
      return tl::unexpected(error(TunnelError::Kind::InvalidInput, "connect: " + why));
    h = stack->sockets.add(std::move(socket));
  }
  stack->wake.notify_one();
  TunnelStream stream(stack, h);
  const auto deadline = Clock::now() + kConnectTimeout;
  const auto until = caller_deadline ? std::min(deadline, *caller_deadline) : deadline;
  std::unique_lock l(stack->mutex);
  for (;;) {
    auto& sock = stack->sockets.get(h);
    switch (sock.state()) {
      case ns::TcpState::Established:
      case ns::TcpState::CloseWait:
        l.unlock();
        return stream;
      case ns::TcpState::Closed:
      case ns::TcpState::TimeWait:
        l.unlock();
        return tl::unexpected(error(TunnelError::Kind::ConnectionRefused, "the tunnel connection was refused"));
      default:
        break;
    }
    if (Clock::now() >= until) {
      l.unlock();
      return tl::unexpected(error(TunnelError::Kind::TimedOut, "the tunnel connection timed out"));
    }
    auto cv = stream.cv_;
    sock.register_send_waker([cv] { cv->notify_all(); });
    if (!wait_on(*cv, l, st, until)) {
      l.unlock();
      return tl::unexpected(error(TunnelError::Kind::Cancelled, "the tunnel connection was cancelled"));
    }
  }
}

TunnelStream::~TunnelStream() {
  if (!stack_) return;
  {
    std::lock_guard l(stack_->mutex);
    auto& sock = stack_->sockets.get(handle_);
    sock.register_recv_waker(nullptr);
    sock.register_send_waker(nullptr);
    sock.release();
    stack_->closing.push_back(handle_);
  }
  stack_->wake.notify_one();
}

tl::expected<std::size_t, TunnelError> TunnelStream::read(std::span<std::uint8_t> buf, std::stop_token st,
                                                          Deadline deadline) {
  if (buf.empty()) return 0;
  std::unique_lock l(stack_->mutex);
  for (;;) {
    auto& sock = stack_->sockets.get(handle_);
    if (sock.recv_queue() > 0) {
      std::size_t n = sock.recv(buf);
      l.unlock();
      stack_->wake.notify_one();  // the stack may announce the freed window
      return n;
    }
    auto s = sock.state();
    if (s != ns::TcpState::Established && s != ns::TcpState::FinWait1 && s != ns::TcpState::FinWait2) return 0;
    if (deadline && Clock::now() >= *deadline)
      return tl::unexpected(error(TunnelError::Kind::TimedOut, "the tunnel connection timed out"));
    auto cv = cv_;
    sock.register_recv_waker([cv] { cv->notify_all(); });
    if (!wait_on(*cv_, l, st, deadline.value_or(far_future())))
      return tl::unexpected(error(TunnelError::Kind::Cancelled, "the tunnel connection was cancelled"));
  }
}

tl::expected<std::size_t, TunnelError> TunnelStream::write(std::span<const std::uint8_t> bytes, std::stop_token st,
                                                           Deadline deadline) {
  if (bytes.empty()) return 0;
  std::unique_lock l(stack_->mutex);
  for (;;) {
    auto& sock = stack_->sockets.get(handle_);
    auto s = sock.state();
    if (s != ns::TcpState::Established && s != ns::TcpState::CloseWait)
      return tl::unexpected(error(TunnelError::Kind::BrokenPipe, "the tunnel connection is closed"));
    if (sock.send_room() > 0) {
      std::size_t n = sock.send(bytes);
      l.unlock();
      stack_->wake.notify_one();
      return n;
    }
    if (deadline && Clock::now() >= *deadline)
      return tl::unexpected(error(TunnelError::Kind::TimedOut, "the tunnel connection timed out"));
    auto cv = cv_;
    sock.register_send_waker([cv] { cv->notify_all(); });
    if (!wait_on(*cv_, l, st, deadline.value_or(far_future())))
      return tl::unexpected(error(TunnelError::Kind::Cancelled, "the tunnel connection was cancelled"));
  }
}

void TunnelStream::shutdown() {
  {
    std::lock_guard l(stack_->mutex);
    stack_->sockets.get(handle_).close();
  }
  stack_->wake.notify_one();
}

bool TunnelStream::was_reset() const {
  std::lock_guard l(stack_->mutex);
  return stack_->sockets.get(handle_).was_reset();
}

std::uint16_t TunnelStream::local_port() const {
  std::lock_guard l(stack_->mutex);
  return stack_->sockets.get(handle_).local_port();
}

ns::TcpState TunnelStream::state() const {
  std::lock_guard l(stack_->mutex);
  return stack_->sockets.get(handle_).state();
}

}  // namespace tarnelo::apptunnel
