#include "apptunnel/forward.hpp"

#include "base/ascii.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/unicode.hpp"

namespace tarnelo::apptunnel {

namespace {

constexpr std::string_view kForwardLog = "apptunnel::forward";
constexpr int kPollMs = 100;

std::error_code last_error() { return {errno, std::system_category()}; }

std::string remote_text(platform::netstack::Ipv4 ip, std::uint16_t port) {
  return ip.text() + ":" + std::to_string(port);
}

// Waits until fd is readable or the token stops; false when stopped.
bool wait_readable(int fd, const std::stop_token& st) {
  while (!st.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kPollMs);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let the read report it
  }
  return false;
}

bool send_all(int fd, std::span<const std::uint8_t> bytes, const std::stop_token& st) {
  while (!bytes.empty()) {
    if (st.stop_requested()) return false;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

void reset_and_close(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

void forward_connection(int local, std::shared_ptr<NetStack> stack, platform::netstack::Ipv4 server,
                        std::uint16_t port, std::stop_token outer) {
  int one = 1;
  ::setsockopt(local, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::stop_source conn;
  std::stop_callback forward_stop(outer, [&] { conn.request_stop(); });
  auto fail = [&](const std::string& error) {
    log::debug(kForwardLog, "tunnel connection failed", {{"error", error}, {"remote", remote_text(server, port)}});
  };
  auto tunnel = TunnelStream::connect(stack, server, port, conn.get_token(),
                                      std::chrono::steady_clock::now() + kConnectTimeout);
  if (!tunnel) {
    if (!outer.stop_requested()) fail(tunnel.error().text);
    ::close(local);
    return;
  }
  std::mutex error_mutex;
  std::optional<std::string> error;
  std::atomic<bool> reset{false};
  auto set_error = [&](std::string e) {
    {
      std::lock_guard l(error_mutex);
      if (!error) error = std::move(e);
    }
    conn.request_stop();
    ::shutdown(local, SHUT_RD);  // wakes the local reader
  };

  // Tunnel → local, on a helper thread; local → tunnel here.
  std::thread down([&] {
    std::vector<std::uint8_t> buf(kCopyBuffer);
    auto st = conn.get_token();
    for (;;) {
      auto n = tunnel->read(buf, st);
      if (!n) {
        if (!outer.stop_requested()) set_error(n.error().text);
        return;
      }
      if (*n == 0) {
        if (tunnel->was_reset()) {
          reset = true;
          set_error("the tunnel connection was reset");
        } else {
          ::shutdown(local, SHUT_WR);
        }
        return;
      }
      if (!send_all(local, std::span(buf.data(), *n), st)) {
        if (!st.stop_requested()) set_error(last_error().message());
        return;
      }
    }
  });
  {
    std::vector<std::uint8_t> buf(kCopyBuffer);
    auto st = conn.get_token();
    for (;;) {
      if (!wait_readable(local, st)) break;
      ssize_t n = ::recv(local, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        set_error(last_error().message());
        break;
      }
      if (n == 0) {
        tunnel->shutdown();
        break;
      }
      std::span<const std::uint8_t> rest(buf.data(), static_cast<std::size_t>(n));
      bool ok = true;
      while (!rest.empty()) {
        auto w = tunnel->write(rest, st);
        if (!w || *w == 0) {
          if (!outer.stop_requested()) set_error(w ? "the tunnel connection accepted no bytes" : w.error().text);
          ok = false;
          break;
        }
        rest = rest.subspan(*w);
      }
      if (!ok) break;
    }
  }
  down.join();
  std::optional<std::string> e;
  {
    std::lock_guard l(error_mutex);
    e = error;
  }
  if (e && !outer.stop_requested()) fail(*e);
  if (reset || outer.stop_requested())
    reset_and_close(local);
  else
    ::close(local);
}

// Whether one of this process's descriptors is the socket with this inode.
bool own_socket_inode(std::uint32_t inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return false;
  bool found = false;
  char target[64];
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

LoopbackPeer loopback_peer(int accepted_fd) {
  LoopbackPeer out;
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(accepted_fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 || self.sin_family != AF_INET)
    return out;
  len = sizeof peer;
  if (::getpeername(accepted_fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET)
    return out;
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return out;
  // The peer's socket is the one whose source is our peer and whose
  // destination is our own end.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = 1;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = peer.sin_port;
  ask.request.id.idiag_dport = self.sin_port;
  ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = self.sin_addr.s_addr;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  timeval wait{1, 0};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  alignas(nlmsghdr) char answer[8192];
  ssize_t n = -1;
  if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof ask)) {
    do n = ::recv(nl, answer, sizeof answer, 0);
    while (n < 0 && errno == EINTR);
  }
  ::close(nl);
  if (n < 0) return out;
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // A dual-stack IPv6 client reaches 127.0.0.1 as ::ffff:127.0.0.1, and
    // the table lists its socket in that form.
    const bool mapped = m->idiag_family == AF_INET6 && m->id.idiag_src[0] == 0 && m->id.idiag_src[1] == 0 &&
                        m->id.idiag_src[2] == htonl(0xffff);
    const std::uint32_t source = mapped ? m->id.idiag_src[3] : m->id.idiag_src[0];
    if ((m->idiag_family != AF_INET && !mapped) || m->id.idiag_sport != peer.sin_port ||
        source != peer.sin_addr.s_addr || m->id.idiag_dport != self.sin_port)
      continue;
    // A socket its process has closed (orphaned, or a time-wait entry) has
    // no inode, and the table then gives uid 0 whoever owned it: its owner
    // cannot be told.
    if (m->idiag_inode == 0) break;
    out.known = true;
    out.same_user = m->idiag_uid == ::geteuid();
    out.this_process = out.same_user && own_socket_inode(m->idiag_inode);
    break;
  }
  return out;
}

std::string decode_chunked(std::string_view rest) {
  std::string out;
  for (;;) {
    auto crlf = rest.find("\r\n");
    if (crlf == std::string_view::npos) break;
    std::string_view line = base::trim_unicode(rest.substr(0, crlf));
    if (!line.empty() && line.front() == '+') line.remove_prefix(1);
    if (line.empty()) break;
    std::uint64_t size = 0;
    bool ok = true;
    for (char c : line) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0 || size > (UINT64_MAX >> 4)) {
        ok = false;
        break;
      }
      size = size << 4 | std::uint64_t(d);
    }
    if (!ok) break;
    std::string_view after = rest.substr(crlf + 2);
    if (size == 0 || size > after.size()) break;
    out.append(after.substr(0, size));
    rest = after.substr(size);
    while (rest.starts_with("\r\n")) rest.remove_prefix(2);
  }
  return out;
}

ProbeOutcome classify_reply(std::string_view bytes) {
  using K = ProbeOutcome::Kind;
  std::string text = base::utf8_lossy(bytes);
  if (text.size() < 7 || !std::string_view(text).starts_with("HTTP/1.")) return {K::Unrecognized, {}};
  // The second piece of the text split at white space.
  std::string status;
  {
    std::size_t i = 0;
    int piece = 0;
    bool in_piece = false;
    std::size_t piece_start = 0;
    while (i < text.size() && piece < 2) {
      std::size_t at = i;
      bool space = base::is_unicode_white_space(base::utf8_next(text, i));
      if (!space && !in_piece) {
        in_piece = true;
        piece_start = at;
      } else if (space && in_piece) {
        in_piece = false;
        if (++piece == 2) status = text.substr(piece_start, at - piece_start);
      }
    }
    if (in_piece && piece == 1) status = text.substr(piece_start);
  }
  auto end = text.find("\r\n\r\n");
  if (status != "200" || end == std::string::npos) return {K::Unrecognized, {}};
  const std::string head = base::ascii_lower(text.substr(0, end));
  std::string body = text.substr(end + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos) return {K::Answer, decode_chunked(body)};
  return {K::Answer, std::move(body)};
}

ProbeOutcome probe_api(std::shared_ptr<NetStack> stack, platform::netstack::Ipv4 server, std::uint16_t port,
                       std::chrono::nanoseconds timeout, std::stop_token st) {
  using K = ProbeOutcome::Kind;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto tunnel = TunnelStream::connect(std::move(stack), server, port, st, deadline);
  if (!tunnel) return {K::Failed, {}};
  std::string request = "GET /api/v1/server HTTP/1.1\r\nhost: " + remote_text(server, port) +
                        "\r\naccept: application/json\r\nconnection: close\r\n\r\n";
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  while (!rest.empty()) {
    auto w = tunnel->write(rest, st, deadline);
    if (!w || *w == 0) return {K::Failed, {}};
    rest = rest.subspan(*w);
  }
  std::string reply;
  reply.reserve(4096);
  std::vector<std::uint8_t> piece(4096);
  while (reply.size() <= kProbeReplyLimit) {
    auto n = tunnel->read(piece, st, deadline);
    if (!n) {
      // Reads fail only when the time ran out or the probe was stopped.
      return {K::Failed, {}};
    }
    if (*n == 0) break;
    reply.append(reinterpret_cast<const char*>(piece.data()), *n);
  }
  return classify_reply(reply);
}

ProbeOutcome probe_api(const TunnelHandle& handle, std::uint16_t port, std::chrono::nanoseconds timeout,
                       std::stop_token st) {
  return probe_api(handle.stack(), handle.server_tunnel_ip(), port, timeout, std::move(st));
}

tl::expected<Forwarder, std::error_code> start_forwarder(std::shared_ptr<NetStack> stack,
                                                         platform::netstack::Ipv4 server, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected(last_error());
  auto bind_to = SocketAddr::v4(0x7f000001, 0);
  if (::bind(fd, bind_to.get(), bind_to.len) != 0 || ::listen(fd, 128) != 0) {
    auto e = last_error();
    ::close(fd);
    return tl::unexpected(e);
  }
  SocketAddr local;
  local.len = sizeof local.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.len) != 0) {
    auto e = last_error();
    ::close(fd);
    return tl::unexpected(e);
  }
  auto task = spawn_task([fd, stack = std::move(stack), server, port](std::stop_token st) {
    auto active = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<std::thread> connections;
    std::vector<std::shared_ptr<std::atomic<bool>>> finished;
    while (!st.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) <= 0) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        log::debug(kForwardLog, "tunnel forwarder accept failed", {{"error", last_error().message()}});
        platform::runtime::sleep_for(st, std::chrono::milliseconds(50));
        continue;
      }
      // The tunnel carries this user's session: nobody else's process may
      // use it, and one whose owner cannot be told is refused too.
      const LoopbackPeer peer = loopback_peer(c);
      if (!peer.same_user) {
        log::debug(kForwardLog, "tunnel forwarder refused a connection of another user", {{"known", peer.known}});
        ::close(c);
        continue;
      }
      // Each connection pins two buffers and a tunnel socket: a local
      // process must not be able to open them without limit. Sockets of
      // ended connections still closing (Fin-Wait-2 for up to a minute)
      // hold their buffers too, so they count. The last slots wait for the
      // program's own requests.
      std::size_t lingering = 0;
      {
        std::lock_guard l(stack->mutex);
        lingering = stack->closing.size();
      }
      const std::size_t limit = peer.this_process ? kMaxForwarded : kMaxForwarded - kOwnReserve;
      if (active->load() + lingering >= limit) {
        log::debug(kForwardLog, "tunnel forwarder refused a connection; too many open", {{"limit", limit}});
        ::close(c);
        continue;
      }
      ++*active;
      auto done = std::make_shared<std::atomic<bool>>(false);
      connections.emplace_back([c, stack, server, port, st, active, done] {
        forward_connection(c, stack, server, port, st);
        --*active;
        done->store(true);
      });
      finished.push_back(done);
      // Collect the connections that have ended (joining them does not wait).
      for (std::size_t i = 0; i < connections.size();) {
        if (finished[i]->load()) {
          connections[i].join();
          connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
          finished.erase(finished.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    }
    ::close(fd);
    // The stop reached every connection through the same token.
    for (auto& t : connections) t.join();
  });
  return Forwarder{local, std::move(task)};
}

tl::expected<Forwarder, std::error_code> start_forwarder(const TunnelHandle& handle, std::uint16_t port) {
  return start_forwarder(handle.stack(), handle.server_tunnel_ip(), port);
}

}  // namespace tarnelo::apptunnel
