// Endpoint lists, resolution, sockets and the errors they map to. The
// conversations themselves run against the loopback fake rendezvous in the
// cross tests (tests/rendezvous_test.cpp).
#include "rendezvous/lists.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnelo::rendezvous {
namespace {

// Items are split at commas and trimmed, and blank ones dropped, while order and duplicates stay.
// "none" means an empty list only when it is the whole value in lower case; "none,x:1" keeps it as
// an ordinary item.
TEST(RendezvousEndpoints, OverrideValue) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"  none  ", {}},
      {"none", {}},
      {"a:1, ,b:2", {"a:1", "b:2"}},
      {"b:2,,a:1,", {"b:2", "a:1"}},
      {"a:1,a:1", {"a:1", "a:1"}},
      {"", {}},
      {" , ", {}},
      {"none,x:1", {"none", "x:1"}},
      {"NONE", {"NONE"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rendezvous_override(c.value), c.want) << "'" << c.value << "'";
}

// Sets or clears the variable for one scope and puts the earlier state back on exit, including
// "was not set". The tests below give each instance its own block so that one restore runs before
// the next change.
class EnvVar {
 public:
  explicit EnvVar(const char* value) {
    // Copied into a string at once, since the setenv below may invalidate the pointer from getenv.
    if (const char* old = std::getenv("TARNELO_RENDEZVOUS")) old_ = old;
    if (value)
      ::setenv("TARNELO_RENDEZVOUS", value, 1);
    else
      ::unsetenv("TARNELO_RENDEZVOUS");
  }
  ~EnvVar() {
    if (old_)
      ::setenv("TARNELO_RENDEZVOUS", old_->c_str(), 1);
    else
      ::unsetenv("TARNELO_RENDEZVOUS");
  }

 private:
  std::optional<std::string> old_;
};

TEST(RendezvousEndpoints, OverrideFromTheEnvironment) {
  {
    EnvVar env(nullptr);
    // Unset gives no override at all, unlike " none " below, which gives an override that is
    // present but empty. rendezvous_endpoint_list treats the two differently.
    EXPECT_FALSE(rendezvous_override_from_env());
  }
  {
    EnvVar env(" none ");
    auto got = rendezvous_override_from_env();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
  {
    EnvVar env("a:1, ,b:2");
    EXPECT_EQ(rendezvous_override_from_env(), (std::vector<std::string>{"a:1", "b:2"}));
  }
  {
    EnvVar env("a:1,\xff\xfe");
    EXPECT_FALSE(rendezvous_override_from_env()) << "not valid UTF-8: no override";
  }
}

TEST(RendezvousEndpoints, ListFromSettingsOrOverride) {
  const std::string builtin(kBuiltinRendezvousEndpoint);
  EXPECT_EQ(rendezvous_endpoint_list(std::vector<std::string>{"z:1", "a:1", "z:1"}, {"m:1"}),
            (std::vector<std::string>{"z:1", "a:1", "z:1"}))
      << "an override is taken unchanged";
  // An empty override still wins over the settings, so the result has no endpoints, not even the
  // built-in one.
  EXPECT_TRUE(rendezvous_endpoint_list(std::vector<std::string>{}, {"m:1"}).empty());

  auto list = rendezvous_endpoint_list(std::nullopt, {"zz.example:9", "aa.example:1", "zz.example:9"});
  // Without an override, the settings are joined with the built-in endpoint, sorted and stripped
  // of duplicates. The expected list is sorted here too, so the test does not depend on where the
  // built-in text falls.
  std::vector<std::string> want = {"aa.example:1", "zz.example:9", builtin};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(list, want);
  // Settings that already name the built-in endpoint do not make it appear twice.
  EXPECT_EQ(rendezvous_endpoint_list(std::nullopt, {builtin}), std::vector<std::string>{builtin});
  EXPECT_TRUE(builtin.ends_with(":51821"));
}

TEST(RendezvousResolve, EndpointTexts) {
  auto bad = resolve_rendezvous("tcp://relay1:1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RendezvousError::Kind::BadRequest);
  EXPECT_EQ(bad.error().message, "rendezvous URL tcp://relay1:1 is not udp://host:port, host:port or host");
  auto shell = to_shell_error(bad.error());
  EXPECT_EQ(shell.code, contracts::ErrorCode::BadRequest);
  EXPECT_EQ(shell.details, nlohmann::json::object());

  // The text is trimmed for parsing, and what fails is port 0. The message still quotes the
  // untrimmed input, hence the double spaces around it.
  auto padded = resolve_rendezvous(" relay1:0 ");
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().message, "rendezvous URL  relay1:0  is not udp://host:port, host:port or host")
      << "the text as passed, spaces included";

  auto v4 = resolve_rendezvous("udp://127.0.0.1:5000/");
  ASSERT_TRUE(v4) << v4.error().message;
  EXPECT_EQ(*v4, SocketAddr::v4(127, 0, 0, 1, 5000));

  auto v6 = resolve_rendezvous("udp://[::1]");
  ASSERT_TRUE(v6) << v6.error().message;
  EXPECT_TRUE(v6->v6);
  EXPECT_EQ(to_string(*v6), "[::1]:51821");

  // With several colons and no brackets the whole text is the host, so the default port applies.
  auto bare_v6 = resolve_rendezvous("::1");
  ASSERT_TRUE(bare_v6) << bare_v6.error().message;
  EXPECT_EQ(bare_v6->port, 51821);

  auto localhost = resolve_rendezvous("localhost:7");
  ASSERT_TRUE(localhost) << localhost.error().message;
  // Only the port is checked, because localhost may resolve to either address family.
  EXPECT_EQ(localhost->port, 7);
}

TEST(RendezvousResolve, UnknownHost) {
  // ".invalid" never resolves (RFC 6761); the resolver answers at once.
  auto got = resolve_rendezvous("no-such-host.invalid:1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, RendezvousError::Kind::Unavailable);
  EXPECT_TRUE(got.error().message.starts_with("rendezvous no-such-host.invalid:1: ")) << got.error().message;
  // The reason after the prefix comes from the resolver and differs between platforms, so only its
  // presence is checked.
  EXPECT_GT(got.error().message.size(), std::string("rendezvous no-such-host.invalid:1: ").size());
  EXPECT_EQ(to_shell_error(got.error()).code, contracts::ErrorCode::Unavailable);
}

TEST(RendezvousSocket, BindsTheFamilyOfItsTarget) {
  auto v4 = bind_rendezvous_socket(SocketAddr::v4(127, 0, 0, 1, 9));
  ASSERT_TRUE(v4) << v4.error().message;
  auto local4 = v4->local_addr();
  ASSERT_TRUE(local4);
  EXPECT_FALSE(local4->v6);
  // A non-zero port shows the socket is already bound, with a port chosen by the kernel.
  EXPECT_NE(local4->port, 0);

  auto target = resolve_rendezvous("udp://[::1]");
  ASSERT_TRUE(target);
  auto v6 = bind_rendezvous_socket(*target);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().message;
  auto local6 = v6->local_addr();
  ASSERT_TRUE(local6);
  EXPECT_TRUE(local6->v6);
  EXPECT_NE(local6->port, 0);

  RendezvousSocket moved = std::move(*v4);
  // The moved-from object gives up its descriptor, so two objects never hold the same one.
  EXPECT_EQ(v4->fd(), -1);
  EXPECT_GE(moved.fd(), 0);
}

TEST(RendezvousSocket, IoErrorsAreInternal) {
  // Sending on it fails locally, which maps to Internal; an unreachable server maps to Unavailable
  // instead.
  RendezvousSocket closed;  // no descriptor
  auto sent = closed.send(Bytes{1, 2, 3});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, RendezvousError::Kind::Io);
  EXPECT_TRUE(sent.error().message.starts_with("io: ")) << sent.error().message;
  EXPECT_EQ(to_shell_error(sent.error()).code, contracts::ErrorCode::Internal);
}

TEST(RendezvousExchange, RefusedPortEndsTheExchange) {
  // Find a free port, then close it: on loopback the kernel answers with
  // "port unreachable", which the connected socket reports on receive.
  int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(probe, 0);
  // Zero-initialised, so the bind asks for port 0 and the kernel picks a free one, which
  // getsockname then reads back.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t len = sizeof any;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&any), &len);
  // sockaddr_in holds the port in network order, while SocketAddr takes it in host order.
  const std::uint16_t port = ntohs(any.sin_port);
  ::close(probe);

  auto socket = bind_rendezvous_socket(SocketAddr::v4(127, 0, 0, 1, port));
  ASSERT_TRUE(socket);
  auto got = rendezvous_exchange(*socket, encode_rendezvous_message(ListGet{}), Key32{}, {std::chrono::milliseconds(300), 3});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, RendezvousError::Kind::Unavailable);
  EXPECT_EQ(got.error().message, "rendezvous: Connection refused");
}

TEST(RendezvousLists, BlobSizeIsCheckedBeforeAnySend) {
  RendezvousSocket none;  // a send would fail with "io: …"
  // The two sizes just outside the allowed range: empty, and one byte over the maximum.
  for (std::size_t size : {std::size_t{0}, kMaxListBlob + 1}) {
    ListWrite w;
    w.list_version = 1;
    w.blob.assign(size, 0x42);
    auto got = write_rendezvous_list(none, w);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (RendezvousError{RendezvousError::Kind::BadRequest, "an account list holds 1 byte to 64 KB"}));
    // This endpoint would fail to parse with a different message, so getting the size message
    // proves that the blob is checked first.
    auto put = put_rendezvous_list("tcp://not-parsed", w);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message, "an account list holds 1 byte to 64 KB");
  }
  // Both values equal two per 1024-byte chunk plus two: 2500 bytes need 3 chunks, giving 3 * 2 + 2
  // = 8, and 64 KB needs 64, giving 130.
  EXPECT_EQ(max_list_pieces(2500), 8u);
  EXPECT_EQ(max_list_pieces(kMaxListBlob), 130u);
}

}  // namespace
}  // namespace tarnelo::rendezvous
