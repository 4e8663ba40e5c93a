// The rendezvous client against the loopback fake rendezvous, and our BLAKE3
// modes against Debian's b3sum.
#include "blake3/blake3.hpp"
#include "rendezvous/lists.hpp"
#include "rendezvous/register.hpp"
#include "support/fake_rendezvous.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

// Runs the client's hashing, registration and list transfer against a fake rendezvous and checks
// both ends: what the client returned and what the fake says it received. The BLAKE3 tests
// recompute the same values with the b3sum program and skip where it is missing. The registration
// tests go through Device, which carries datagrams between the client's state machine and the
// fake. The list tests sign a blob with SignedList, put or get it, and bend the fake's answers
// through its faults. The last test starts the fake as a process of its own, and environ is what
// it hands to that process.
extern char** environ;

namespace tarnelo::rendezvous {
namespace {

using namespace std::chrono_literals;
using testing::FakeRendezvous;
using testing::FakeRendezvousFaults;
using testing::FakeRendezvousOptions;
namespace b3 = platform::blake3;

// Short enough for quick tests, long enough for a loaded sanitizer run.
const ExchangeTiming kQuick{150ms, 3};

// Lowercase, high half of the byte first, so that 0x3C gives "3c": the form b3sum prints and the
// tests compare as text.
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Looks at fixed places and not at PATH. Nothing found is not a failure here: the callers skip
// their test.
std::optional<std::string> b3sum_path() {
  for (const char* p : {"/usr/bin/b3sum", "/bin/b3sum", "/usr/local/bin/b3sum"})
    if (::access(p, X_OK) == 0) return std::string(p);
  return std::nullopt;
}

// i * 31 alone repeats every 256 bytes, which would make all 1024-byte pieces of a list equal and
// hide one stored in the wrong place. The i >> 8 term shifts every further block by one: with seed
// 7, byte 0 is 7 and byte 1024 is 11.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return out;
}

// An account list signed the way the account-list sync signs it.
struct SignedList {
  // Ed25519 secret key in libsodium's 64-byte form. It stays with the object so that resign can
  // sign later versions under the same list key.
  std::array<std::uint8_t, 64> secret{};
  ListWrite write;

  // A constructor cannot use gtest's ASSERT macros, since they return from the function, hence
  // EXPECT here.
  SignedList(std::uint64_t version, Bytes blob) {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(write.list_key.data(), secret.data());
    resign(version, std::move(blob));
  }
  // The signature covers the list key, the version and the whole blob, so changing one of them in
  // `write` without coming through here leaves a signature that no longer verifies. The key pair
  // stays the same, which makes the result a newer version of the same list.
  void resign(std::uint64_t version, Bytes blob) {
    write.list_version = version;
    write.blob = std::move(blob);
    Bytes message = account_list_message(write.list_key, version, write.blob);
    crypto_sign_detached(write.signature.data(), nullptr, message.data(), message.size(), secret.data());
  }
};

// Returns a value, so it can only use EXPECT: a fatal ASSERT needs a function returning void.
RendezvousSocket connect_to(const FakeRendezvous& fake) {
  auto addr = resolve_rendezvous(fake.endpoint());
  EXPECT_TRUE(addr) << addr.error().message;
  auto socket = bind_rendezvous_socket(*addr);
  EXPECT_TRUE(socket) << socket.error().message;
  return std::move(*socket);
}

// ---- BLAKE3 against b3sum ----

TEST(RendezvousBlake3, KeyedHashAndDeriveKeyMatchB3sum) {
  // b3sum is an independent implementation of the same standard, so agreement shows more than our
  // own code hashing consistently.
  auto b3sum = b3sum_path();
  if (!b3sum) GTEST_SKIP() << "b3sum is not installed (Debian package b3sum)";
  testing::TempDir dir;
  // The key bytes run from 0xA0 to 0xBF, all different, so a key read in the wrong order or cut
  // short changes the hash.
  b3::Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 ^ i);

  // Sizes around the 64-byte block and 1024-byte chunk edges.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{65}, std::size_t{1024},
                           std::size_t{1025}, std::size_t{5000}}) {
    Bytes input = pattern(size, static_cast<std::uint8_t>(size));
    auto file = dir.path() / ("in" + std::to_string(size));
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // b3sum opens the file.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));

    // b3sum --keyed takes its key as raw bytes from standard input, which is why the data to hash
    // has to come from a file. stdin_text is a string but carries binary here.
    testing::ProcessOptions keyed_opts;
    keyed_opts.stdin_text.assign(key.begin(), key.end());
    auto keyed = testing::run_process({*b3sum, "--keyed", "--no-names", file.string()}, keyed_opts);
    ASSERT_EQ(keyed.exit_code, 0) << keyed.err;
    EXPECT_EQ(keyed.out, hex(b3::keyed_hash(key, input)) + "\n") << size;

    // In this mode the context string is an argument and the file is the key material, so nothing
    // goes to standard input.
    auto derived = testing::run_process(
        {*b3sum, "--derive-key", std::string(kRegisterMacContext), "--no-names", file.string()});
    ASSERT_EQ(derived.exit_code, 0) << derived.err;
    EXPECT_EQ(derived.out, hex(b3::derive_key(kRegisterMacContext, input)) + "\n") << size;
  }
}

// Rebuilds the register MAC step by step outside the client: X25519 between the two keys,
// derive-key over the shared secret, then a keyed hash over the message. The derived key is
// compared before the MAC, so a failure tells which of the two steps went wrong.
TEST(RendezvousBlake3, RegisterMacMatchesB3sum) {
  auto b3sum = b3sum_path();
  if (!b3sum) GTEST_SKIP() << "b3sum is not installed (Debian package b3sum)";
  ASSERT_GE(sodium_init(), 0);
  Key32 device_secret, rendezvous_secret, rendezvous_public, device_public;
  randombytes_buf(device_secret.data(), 32);
  randombytes_buf(rendezvous_secret.data(), 32);
  crypto_scalarmult_base(rendezvous_public.data(), rendezvous_secret.data());
  crypto_scalarmult_base(device_public.data(), device_secret.data());

  Key32 shared;
  // libsodium answers nonzero when the shared secret comes out as all zeros; with freshly made
  // keys that must not happen.
  ASSERT_EQ(crypto_scalarmult(shared.data(), device_secret.data(), rendezvous_public.data()), 0);
  testing::ProcessOptions derive_opts;
  derive_opts.stdin_text.assign(shared.begin(), shared.end());
  // The context is spelled out instead of taken from kRegisterMacContext, so a change to the
  // string the client derives under shows up as a mismatch. --raw gives the key as bytes and not
  // hex, ready to be the standard input of the keyed run below.
  auto derived = testing::run_process({*b3sum, "--derive-key", "tarnelo rendezvous v1 register", "--raw"}, derive_opts);
  ASSERT_EQ(derived.exit_code, 0) << derived.err;
  auto ours = register_mac_key(device_secret, rendezvous_public);
  ASSERT_TRUE(ours);
  EXPECT_EQ(std::string(ours->begin(), ours->end()), derived.out);

  Cookie cookie;
  cookie.fill(0x3C);
  Bytes addrs = encode_address_list(std::vector<SocketAddr>{SocketAddr::v4(10, 0, 0, 1, 51820)});
  // What the MAC covers: key, cookie, address list.
  Bytes message(32 + 16 + addrs.size());
  // The device key fills bytes 0 to 31, the cookie 32 to 47, and the encoded addresses follow from
  // 48. The order is part of what the MAC means: the same fields in another order give another
  // hash.
  std::memcpy(message.data(), device_public.data(), 32);
  std::memcpy(message.data() + 32, cookie.data(), 16);
  std::memcpy(message.data() + 48, addrs.data(), addrs.size());
  testing::TempDir dir;
  auto file = dir.path() / "mac";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(message.data()), static_cast<std::streamsize>(message.size()));
  testing::ProcessOptions keyed_opts;
  keyed_opts.stdin_text = derived.out;
  // The MAC is 16 bytes, so b3sum is asked for that length and prints 32 hex digits. A shorter
  // BLAKE3 output is the beginning of the longer one.
  auto keyed = testing::run_process({*b3sum, "--keyed", "--no-names", "--length", "16", file.string()}, keyed_opts);
  ASSERT_EQ(keyed.exit_code, 0) << keyed.err;
  EXPECT_EQ(keyed.out, hex(register_mac(*ours, device_public, cookie, addrs)) + "\n");
}

// ---- registration over UDP ----

struct Device {
  RegisterState state;
  RendezvousSocket socket;

  // Every Device gets a random secret and with it a public key of its own, under which the fake
  // looks up its registration.
  explicit Device(const FakeRendezvous& fake) {
    Key32 secret;
    randombytes_buf(secret.data(), secret.size());
    state = make_register_state(fake.address(), secret);
    socket = connect_to(fake);
  }

  // One driver step: send what the state machine produced, feed it every
  // decodable answer that comes within `wait` (until registered), send what
  // it answers.
  void run(std::chrono::milliseconds wait) {
    // One clock reading serves both the poll and the deadline. The poll happens once per call, so
    // run sends no second Register of its own, however long it waits. A failed ASSERT in here
    // leaves run but not the test that called it.
    auto now = std::chrono::steady_clock::now();
    if (auto reg = poll_rendezvous_register(state, now)) {
      ASSERT_TRUE(socket.send(*reg));
    }
    auto deadline = now + wait;
    for (;;) {
      auto got = socket.receive(deadline);
      ASSERT_TRUE(got) << got.error().message;
      // No datagram before the deadline is an ordinary end of the step and not an error; the tests
      // judge by the state afterwards.
      if (!*got) return;
      auto message = decode_rendezvous_message(**got);
      // A datagram that does not decode is passed over, and the loop goes on waiting for the same
      // deadline.
      if (!message) continue;
      if (auto reply = handle_rendezvous_reply(state, *message, std::chrono::steady_clock::now())) {
        ASSERT_TRUE(socket.send(*reply));
      }
      // Leaves as soon as the handshake is complete, so a generous wait such as 5s costs its full
      // length only when something is wrong.
      if (is_registered(state, std::chrono::steady_clock::now())) return;
    }
  }
};

TEST(RendezvousRegistration, HandshakeCheckedByB3sum) {
  if (!b3sum_path()) GTEST_SKIP() << "b3sum is not installed (Debian package b3sum)";
  ASSERT_GE(sodium_init(), 0);
  // The fake checks the MAC with b3sum here, so the handshake does not pass merely because client
  // and fake share one BLAKE3 implementation.
  FakeRendezvousOptions options;
  options.mac_check_with_b3sum = true;
  options.lease_seconds = 45;
  FakeRendezvous fake(options);
  Device device(fake);
  for (std::uint8_t i = 0; i < 10; ++i) device.state.candidate_addrs.push_back(SocketAddr::v4(192, 168, 1, i, 51820));

  device.run(5s);
  EXPECT_EQ(fake.b3sum_checks(), 1);
  EXPECT_EQ(fake.mac_failures(), 0);
  EXPECT_TRUE(is_registered(device.state, std::chrono::steady_clock::now()));
  auto local = device.socket.local_addr();
  ASSERT_TRUE(local);
  // Over loopback no address translation lies between the two, so the address the fake saw has to
  // carry the socket's own local port.
  EXPECT_EQ(device.state.observed_addr, SocketAddr::v4(127, 0, 0, 1, local->port));

  auto reg = fake.registration(device.state.public_key);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->candidates,
            std::vector<SocketAddr>(device.state.candidate_addrs.begin(), device.state.candidate_addrs.begin() + 8));
}

TEST(RendezvousRegistration, ForgedMacIsRefused) {
  ASSERT_GE(sodium_init(), 0);
  FakeRendezvous fake;
  Device device(fake);
  // The handshake is driven by hand instead of through run, because the Confirm has to be altered
  // after the state machine made it and before it is sent.
  auto reg = poll_rendezvous_register(device.state, std::chrono::steady_clock::now());
  ASSERT_TRUE(reg);
  ASSERT_TRUE(device.socket.send(*reg));
  auto challenge = device.socket.receive(std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(challenge && *challenge);
  auto confirm = handle_rendezvous_reply(device.state, *decode_rendezvous_message(**challenge),
                                         std::chrono::steady_clock::now());
  ASSERT_TRUE(confirm);
  // One flipped bit in the last byte. The message still reaches the fake's MAC check, as the
  // single counted MAC failure shows, and is answered with BadRequest.
  confirm->back() ^= 1;
  ASSERT_TRUE(device.socket.send(*confirm));
  auto answer = device.socket.receive(std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(answer && *answer);
  auto decoded = decode_rendezvous_message(**answer);
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(std::holds_alternative<ErrorReply>(*decoded));
  EXPECT_EQ(std::get<ErrorReply>(*decoded).code.kind, RendezvousErrorCode::Kind::BadRequest);
  EXPECT_EQ(fake.mac_failures(), 1);
  EXPECT_FALSE(fake.registration(device.state.public_key));
}

// X25519 with a low-order public key gives an all-zero shared secret whatever the device's own
// secret is, so a MAC key derived from it would prove nothing. The state machine has to stay
// silent and unregistered.
TEST(RendezvousRegistration, LowOrderChallengeGetsNoConfirm) {
  ASSERT_GE(sodium_init(), 0);
  FakeRendezvousOptions options;
  options.faults.low_order_key = true;
  FakeRendezvous fake(options);
  Device device(fake);
  device.run(300ms);
  EXPECT_EQ(fake.received_count(), 1u) << "only the Register went out";
  EXPECT_FALSE(device.state.observed_addr);
  EXPECT_FALSE(is_registered(device.state, std::chrono::steady_clock::now()));
}

// ---- the exchange ----

TEST(RendezvousExchange, SilentRendezvousIsAskedThreeTimes) {
  // No timing is passed to the exchange in this test, so it checks the default waits and the
  // default number of sends.
  FakeRendezvousOptions options;
  options.faults.silent = true;
  FakeRendezvous fake(options);
  auto socket = connect_to(fake);
  const Bytes request = encode_rendezvous_message(ListGet{Key32{}, 0});

  // Taken before the call, so that the time of every send can be measured from a point that lies
  // before all of them.
  const auto start = std::chrono::steady_clock::now();
  auto got = rendezvous_exchange(socket, request, Key32{});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (RendezvousError{RendezvousError::Kind::Unavailable, "the rendezvous did not answer"}));
  EXPECT_EQ(to_shell_error(got.error()).code, contracts::ErrorCode::Unavailable);
  EXPECT_GE(took, 2400ms);

  // Each resend waits its turn. Measured from the start: the fake stamps a
  // datagram when its thread gets to it, which on a busy machine can be late
  // for one send and not the next, but never early.
  auto sends = fake.received();
  ASSERT_EQ(sends.size(), 3u);
  for (std::size_t i = 1; i < sends.size(); ++i) {
    EXPECT_EQ(sends[i].bytes, request);
    EXPECT_GE(sends[i].at - start, i * 750ms) << "send " << i;
  }
}

TEST(RendezvousExchange, LateAnswerToAnEarlierSendIsTaken) {
  // The first send is lost; the second is answered 100 ms before the resend
  // would go out.
  FakeRendezvousOptions options;
  // With 400 ms per send, the first goes out at 0 and is dropped, the second at 400 is answered at
  // about 650, and the third would be due at 800.
  options.faults.drop_first = 1;
  options.faults.delay = 250ms;
  FakeRendezvous fake(options);
  auto socket = connect_to(fake);
  auto got = rendezvous_exchange(socket, encode_rendezvous_message(ListGet{Key32{}, 0}), Key32{}, {400ms, 3});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(std::holds_alternative<ListChunk>(*got));
  // Leaves the fake's thread time to count a datagram that was still on its way when the exchange
  // returned.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake.received_count(), 2u) << "nothing is sent a third time";
}

// Mode 0 sends a datagram with a wrong magic ahead of the real answer, mode 1 a chunk of some
// other list. Either has to be dropped while the exchange goes on waiting: a received count of one
// shows that a stray does not trigger a resend.
TEST(RendezvousExchange, StrayDatagramsAreDropped) {
  SignedList list(5, pattern(10, 1));
  for (int mode = 0; mode < 2; ++mode) {
    FakeRendezvousOptions options;
    options.faults.wrong_magic_first = mode == 0;
    options.faults.foreign_chunk_first = mode == 1;
    FakeRendezvous fake(options);
    fake.set_list(list.write.list_key, 5, list.write.blob);
    auto socket = connect_to(fake);
    auto got = rendezvous_exchange(socket, encode_rendezvous_message(ListGet{list.write.list_key, 0}),
                                   list.write.list_key, kQuick);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(std::holds_alternative<ListChunk>(*got)) << mode;
    EXPECT_EQ(std::get<ListChunk>(*got).list_key, list.write.list_key);
    EXPECT_EQ(std::get<ListChunk>(*got).chunk, list.write.blob);
    EXPECT_EQ(fake.received_count(), 1u);

    // With only strays coming back, the exchange runs out of sends.
    auto faults = options.faults;
    // The stray fault stays on in this copy and only the real answer goes away, so strays must not
    // count as an answer either. The one request from before and the three sends of kQuick make
    // the four received.
    faults.silent = true;
    fake.set_faults(faults);
    auto silent = rendezvous_exchange(socket, encode_rendezvous_message(ListGet{list.write.list_key, 0}),
                                      list.write.list_key, kQuick);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message, "the rendezvous did not answer");
    EXPECT_EQ(fake.received_count(), 4u);
  }
}

// To the exchange an ErrorReply is a successful answer, and what it means is left to the caller.
// The codes include 0 and 200 to show that the raw byte survives decoding even when it is an
// unusual one.
TEST(RendezvousExchange, ErrorRepliesAnswerWhateverTheirCode) {
  FakeRendezvous fake;
  auto socket = connect_to(fake);
  for (std::uint8_t code : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{0}, std::uint8_t{200}}) {
    FakeRendezvousFaults faults;
    faults.error_reply = code;
    fake.set_faults(faults);
    auto got = rendezvous_exchange(socket, encode_rendezvous_message(ListGet{Key32{}, 0}), Key32{}, kQuick);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(std::holds_alternative<ErrorReply>(*got));
    EXPECT_EQ(std::get<ErrorReply>(*got).code.byte(), code);
  }
}

TEST(RendezvousExchange, OverIpv6Loopback) {
  FakeRendezvousOptions options;
  options.host = "::1";
  // Held by pointer so that the fake can be built inside the try and still live after it. Its
  // constructor throws where ::1 cannot be used, and that skips the test.
  std::unique_ptr<FakeRendezvous> fake;
  try {
    fake = std::make_unique<FakeRendezvous>(options);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  // The brackets keep the colons of the address apart from the one before the port.
  auto got = get_rendezvous_list("udp://[::1]:" + std::to_string(fake->port()), Key32{}, kQuick);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(*got);
  ASSERT_EQ(fake->received_count(), 1u);
  EXPECT_TRUE(fake->received()[0].from.v6);
}

// ---- writing and reading lists ----

TEST(RendezvousLists, WriteInPiecesAndReadBack) {
  FakeRendezvous fake;
  // 2500 bytes go out as 1024 + 1024 + 452. Every piece repeats the version, the total length and
  // the signature, which is made over the whole blob and therefore the same in all three.
  SignedList list(1700000000000, pattern(2500, 7));
  auto put = put_rendezvous_list(fake.endpoint(), list.write, kQuick);
  ASSERT_TRUE(put) << put.error().message;

  auto puts = fake.list_puts();
  ASSERT_EQ(puts.size(), 3u);
  const std::uint32_t offsets[] = {0, 1024, 2048};
  const std::size_t sizes[] = {1024, 1024, 452};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(puts[i].offset, offsets[i]);
    EXPECT_EQ(puts[i].chunk.size(), sizes[i]);
    EXPECT_EQ(puts[i].total_length, 2500u);
    EXPECT_EQ(puts[i].list_version, list.write.list_version);
    EXPECT_EQ(puts[i].signature, list.write.signature);
  }
  auto stored = fake.list(list.write.list_key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->blob, list.write.blob);

  auto read = get_rendezvous_list(fake.endpoint(), list.write.list_key, kQuick);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->list_version, list.write.list_version);
  EXPECT_EQ((*read)->blob, list.write.blob);

  // Lists of 1 byte and of the full 64 KB go through as well.
  for (std::size_t size : {std::size_t{1}, kMaxListBlob}) {
    // The version has to rise on every turn. A rendezvous that already holds the version on offer
    // ends the write at once, and the new blob would never be stored.
    list.resign(list.write.list_version + 1, pattern(size, 3));
    auto again = put_rendezvous_list(fake.endpoint(), list.write, kQuick);
    ASSERT_TRUE(again) << again.error().message;
    auto back = get_rendezvous_list(fake.endpoint(), list.write.list_key, kQuick);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->blob, list.write.blob) << size;
  }
}

TEST(RendezvousLists, HeldVersionEndsTheWriteAtOnce) {
  FakeRendezvous fake;
  SignedList list(9, pattern(2500, 1));
  // The fake holds version 9 with a different blob. The version alone decides: its first ack names
  // version 9, and the write counts as done after one piece of three.
  fake.set_list(list.write.list_key, 9, pattern(10, 2));
  auto put = put_rendezvous_list(fake.endpoint(), list.write, kQuick);
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(fake.list_puts().size(), 1u);
}

TEST(RendezvousLists, WriteFailures) {
  struct Case {
    std::string name;
    FakeRendezvousFaults faults;
    bool bad_signature = false;
    std::string error;
    // How many ListPut messages the fake must have counted, which shows at which point the writer
    // stopped.
    std::size_t puts;
  };
  FakeRendezvousFaults refuse;
  refuse.error_reply = 2;
  FakeRendezvousFaults forget;
  forget.forget_lists = true;
  FakeRendezvousFaults backwards;
  backwards.backwards_acks = true;
  // The counts follow from 2500 bytes being three pieces. A refusal or an ack that goes back ends
  // the write after the first. A bad signature or a forgotten list shows only after the third,
  // since the signature covers the whole blob and can be checked only once all of it has arrived.
  const std::vector<Case> cases = {
      {"an ErrorReply", refuse, false, "the rendezvous refused the list", 1},
      {"a signature that does not verify", {}, true, "the rendezvous refused the list", 3},
      {"an ack at the end without the version", forget, false, "the rendezvous did not keep the list", 3},
      {"an ack that does not move forward", backwards, false, "the rendezvous did not keep the list", 1},
  };
  for (const auto& c : cases) {
    FakeRendezvousOptions options;
    options.faults = c.faults;
    FakeRendezvous fake(options);
    SignedList list(3, pattern(2500, 4));
    if (c.bad_signature) list.write.signature[0] ^= 1;
    auto put = put_rendezvous_list(fake.endpoint(), list.write, kQuick);
    ASSERT_FALSE(put) << c.name;
    EXPECT_EQ(put.error(), (RendezvousError{RendezvousError::Kind::Unavailable, c.error})) << c.name;
    EXPECT_EQ(fake.list_puts().size(), c.puts) << c.name;
    EXPECT_FALSE(fake.list(list.write.list_key)) << c.name;
  }
}

TEST(RendezvousLists, WriterCapsItsPieces) {
  // A rendezvous that keeps asking for one more byte at a time: every ack
  // moves forward, but the write stops at its piece limit.
  FakeRendezvousOptions options;
  // Version 0 keeps the ack from saying that the list is held, and an offset one past the
  // request's passes as progress. The writer is led through offsets 0, 1, 2 and so on, which
  // without a limit could take 2500 pieces.
  options.faults.rewrite = [](const RendezvousMessage& request, RendezvousMessage answer) {
    if (auto* ack = std::get_if<ListChunk>(&answer); ack && std::holds_alternative<ListPut>(request)) {
      ack->list_version = 0;
      ack->offset = std::get<ListPut>(request).offset + 1;
    }
    return std::optional<RendezvousMessage>(std::move(answer));
  };
  FakeRendezvous fake(options);
  SignedList list(3, pattern(2500, 4));
  auto put = put_rendezvous_list(fake.endpoint(), list.write, kQuick);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message, "the rendezvous did not keep the list");
  EXPECT_EQ(fake.list_puts().size(), max_list_pieces(2500));
}

TEST(RendezvousLists, ReadOutcomes) {
  FakeRendezvous fake;
  SignedList list(4, pattern(3000, 9));

  // Nothing kept is a successful read with an empty value, unlike a refusal, which is an error.
  auto none = get_rendezvous_list(fake.endpoint(), list.write.list_key, kQuick);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none) << "version 0 and total 0: nothing kept";

  FakeRendezvousFaults refuse;
  refuse.error_reply = 3;
  fake.set_faults(refuse);
  auto refused = get_rendezvous_list(fake.endpoint(), list.write.list_key, kQuick);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the rendezvous refused the read");
  fake.set_faults({});

  // One byte above the limit. set_list puts it into the fake directly, so no write has to get such
  // a list past the client first.
  fake.set_list(list.write.list_key, 4, pattern(kMaxListBlob + 1, 1));
  auto huge = get_rendezvous_list(fake.endpoint(), list.write.list_key, kQuick);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "the rendezvous announced a list above 64 KB");
}

TEST(RendezvousLists, ReaderStartsOverWhenTheListChanges) {
  FakeRendezvous fake;
  SignedList list(4, pattern(2500, 9));
  fake.set_list(list.write.list_key, 4, list.write.blob);
  // Another seed and another length than the old list, so a result joined from both versions
  // cannot equal either. 2100 bytes are read as 1024 + 1024 + 52.
  const Bytes newer = pattern(2100, 77);
  fake.change_list_after(1, list.write.list_key, 5, newer);

  auto read = get_rendezvous_list(fake.endpoint(), list.write.list_key, kQuick);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->list_version, 5u);
  EXPECT_EQ((*read)->blob, newer);

  // Asked: 0 (old list), 1024 (changed: start over), 0, 1024, 2048.
  std::vector<std::uint32_t> offsets;
  for (const auto& d : fake.received())
    offsets.push_back(std::get<ListGet>(*decode_rendezvous_message(d.bytes)).offset);
  EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, 1024, 0, 1024, 2048}));
}

TEST(RendezvousLists, ReaderStartsOverOnAMisplacedChunk) {
  // The first answer claims offset 1024 while the reader holds nothing.
  FakeRendezvousOptions options;
  // The flag sits behind a pointer because the lambda's captures are const to it and copies of the
  // lambda have to share one flag. After the first chunk it is off, and the answers pass through
  // unchanged.
  auto first = std::make_shared<bool>(true);
  options.faults.rewrite = [first](const RendezvousMessage&, RendezvousMessage answer) {
    if (auto* chunk = std::get_if<ListChunk>(&answer); chunk && *first) {
      *first = false;
      chunk->offset = 1024;
    }
    return std::optional<RendezvousMessage>(std::move(answer));
  };
  FakeRendezvous fake(options);
  SignedList list(4, pattern(1500, 9));
  fake.set_list(list.write.list_key, 4, list.write.blob);
  auto read = get_rendezvous_list(fake.endpoint(), list.write.list_key, kQuick);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->blob, list.write.blob);
  std::vector<std::uint32_t> offsets;
  for (const auto& d : fake.received())
    offsets.push_back(std::get<ListGet>(*decode_rendezvous_message(d.bytes)).offset);
  // The first request meets the false offset, and the reader asks for 0 again instead of keeping
  // the bytes. From there 1500 bytes take two chunks, at 0 and at 1024.
  EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, 0, 1024}));
}

// The version differs from one answer to the next, so no second chunk ever fits the first. The
// reader must stop after its first round and kMaxListReadRestarts further ones, at two requests a
// round, instead of starting over forever.
TEST(RendezvousLists, ReaderGivesUpOnAlternatingVersions) {
  FakeRendezvousOptions options;
  options.faults.alternate_versions = true;
  FakeRendezvous fake(options);
  SignedList list(4, pattern(2500, 9));
  fake.set_list(list.write.list_key, 4, list.write.blob);
  auto read = get_rendezvous_list(fake.endpoint(), list.write.list_key, kQuick);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "the rendezvous list kept changing");
  // Each round: a first chunk, then the other version's answer.
  EXPECT_EQ(fake.received_count(), 2u * (kMaxListReadRestarts + 1));
}

TEST(RendezvousLists, EmptyChunkBeforeTheEnd) {
  FakeRendezvousOptions options;
  // The chunk at offset 0 passes untouched and later ones lose their bytes. An empty chunk before
  // the end would leave the offset where it is, so the reader has to fail at the second answer
  // rather than ask for the same place again.
  options.faults.rewrite = [](const RendezvousMessage&, RendezvousMessage answer) {
    if (auto* chunk = std::get_if<ListChunk>(&answer); chunk && chunk->offset > 0) chunk->chunk.clear();
    return std::optional<RendezvousMessage>(std::move(answer));
  };
  FakeRendezvous fake(options);
  SignedList list(4, pattern(2500, 9));
  fake.set_list(list.write.list_key, 4, list.write.blob);
  auto read = get_rendezvous_list(fake.endpoint(), list.write.list_key, kQuick);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "the rendezvous sent an empty chunk");
  EXPECT_EQ(fake.received_count(), 2u);
}

// ---- the standalone fake ----

TEST(RendezvousFakeBinary, ServesUntilStopped) {
  const auto binary = std::filesystem::path(TARNELO_BUILD_DIR) / "tarnelo_fake_rendezvous";
  if (!std::filesystem::exists(binary)) GTEST_SKIP() << "tarnelo_fake_rendezvous is not built";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end; the read end is of no use to it and
  // is closed there.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string path = binary.string();
  // posix_spawn wants an argument list of writable strings ended by a null pointer, hence the
  // named string and its data().
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // The fake announces its port as one line of JSON. Reading byte by byte stops right at the
  // newline, and since the parent has closed its own write end, a child that dies early ends the
  // loop instead of blocking it.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  // Parsing without exceptions: bad text gives a discarded value, which is no object and fails the
  // next check with the line shown.
  auto json = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(json.is_object() && json.contains("port")) << line;
  const int port = json["port"].get<int>();

  auto read = get_rendezvous_list("127.0.0.1:" + std::to_string(port), Key32{}, kQuick);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked only after the child has been stopped and waited for, so a failed read does not leave
  // the process running.
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(*read);
  // SIGTERM has to lead to an ordinary exit with status 0. A process ended by the signal itself
  // would not count as exited.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tarnelo::rendezvous
