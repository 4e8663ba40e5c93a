// Who is at the other end of a loopback connection, as the forwarder asks
// the kernel's socket table before it lets a connection into the tunnel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "apptunnel/forward.hpp"

namespace tarnelo::apptunnel {
namespace {

struct Loopback {
  int listener = -1;
  sockaddr_in at{};
  Loopback() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof at;
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  }
  ~Loopback() { ::close(listener); }
  int connect_client() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    return fd;
  }
};

// A client that connects and closes at once leaves an entry without an
// inode, which the table reports with uid 0 whoever owned it: as root, that
// read as the program's own user. Its owner is unknown, so it is no user's,
// while the same connection still open is this process's own.
TEST(LoopbackPeer, AClientThatClosedAtOnceHasNoKnownOwner) {
  Loopback l;
  int open_client = l.connect_client();
  int open_accepted = ::accept(l.listener, nullptr, nullptr);
  ASSERT_GE(open_accepted, 0);
  const LoopbackPeer open_peer = loopback_peer(open_accepted);
  EXPECT_TRUE(open_peer.known);
  EXPECT_TRUE(open_peer.same_user);
  EXPECT_TRUE(open_peer.this_process);

  int gone_client = l.connect_client();
  int gone_accepted = ::accept(l.listener, nullptr, nullptr);
  ASSERT_GE(gone_accepted, 0);
  ::close(gone_client);
  const LoopbackPeer gone_peer = loopback_peer(gone_accepted);
  EXPECT_FALSE(gone_peer.known);
  EXPECT_FALSE(gone_peer.same_user);
  EXPECT_FALSE(gone_peer.this_process);

  ::close(gone_accepted);
  ::close(open_accepted);
  ::close(open_client);
}

}  // namespace
}  // namespace tarnelo::apptunnel
