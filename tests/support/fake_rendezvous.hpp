// A loopback rendezvous service for tests: one UDP socket on 127.0.0.1 (or
// ::1) served by a thread of its own, speaking the rendezvous protocol.
//
// - Registration: Register → Challenge (fresh cookie, its own X25519 key);
//   Confirm → Registered when the cookie and MAC check out, else
//   ErrorReply BadRequest. The MAC is checked with our BLAKE3 code, or, with
//   `mac_check_with_b3sum`, by running Debian's b3sum (independent of ours).
// - Lookup → LookupReply with the registered candidates, else UnknownPeer.
//   A test may hold a registration for a key itself (hold_registration).
// - Relay: RelaySend for a key given to relay_to() goes, payload only, from
//   this socket to that key's plain UDP backend (wireguard-go); what the
//   backend sends back goes to the latest sender as Relayed from that key.
// - Account lists: ListPut pieces are gathered per key; the finished blob is
//   kept only when its Ed25519 signature verifies over the account-list
//   message (else ErrorReply BadRequest). Acks carry the version held and the
//   offset wanted next. ListGet answers 1024-byte chunks of the held list, or
//   version 0 and total 0.
// - Faults (FakeRendezvousFaults) break it on purpose.
//
// Every datagram received is recorded with its arrival time. All methods are
// thread-safe. Construction binds and starts the thread (throws
// std::runtime_error when the socket cannot be bound); destruction stops it.
#pragma once

#include "rendezvous/proto.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnelo::testing {

struct FakeRendezvousFaults {
  int drop_first = 0;                     // datagrams received and not answered
  std::chrono::milliseconds delay{0};     // before every answer
  bool wrong_magic_first = false;         // a datagram with a foreign magic precedes every answer
  bool foreign_chunk_first = false;       // a ListChunk for another key precedes every answer
  bool silent = false;                    // no real answer (the junk above still goes out)
  bool alternate_versions = false;        // ListGet answers flip between version v and v + 1
  bool backwards_acks = false;            // ListPut acks ask for the offset just sent again
  bool forget_lists = false;              // takes every piece but never keeps a list
  std::optional<std::uint8_t> error_reply;  // every request is answered with this ErrorReply code
  bool low_order_key = false;             // Challenges carry a low-order X25519 key
  // Last word on every answer: gets the request and the answer the fake
  // would give, answers what to send instead (nullopt: nothing). Runs on the
  // server thread with the fake's lock held: it must not call the fake.
  std::function<std::optional<rendezvous::RendezvousMessage>(const rendezvous::RendezvousMessage& request,
                                                             rendezvous::RendezvousMessage answer)>
      rewrite;
};

struct FakeRendezvousOptions {
  std::string host = "127.0.0.1";  // or "::1"
  std::uint16_t lease_seconds = 60;
  bool mac_check_with_b3sum = false;
  FakeRendezvousFaults faults;
};

struct ReceivedDatagram {
  rendezvous::Bytes bytes;
  rendezvous::SocketAddr from;
  std::chrono::steady_clock::time_point at;
};

struct FakeRegistration {
  rendezvous::SocketAddr observed;
  std::vector<rendezvous::SocketAddr> candidates;
};

struct StoredList {
  std::uint64_t version = 0;
  rendezvous::Bytes blob;
};

class FakeRendezvous {
 public:
  explicit FakeRendezvous(FakeRendezvousOptions options = {});
  ~FakeRendezvous();
  FakeRendezvous(const FakeRendezvous&) = delete;
  FakeRendezvous& operator=(const FakeRendezvous&) = delete;

  std::uint16_t port() const { return address_.port; }
  rendezvous::SocketAddr address() const { return address_; }
  // "127.0.0.1:P" or "[::1]:P"
  std::string endpoint() const;
  const rendezvous::Key32& public_key() const { return public_key_; }

  // Replaces the faults; the drop count starts again.
  void set_faults(const FakeRendezvousFaults& faults);

  void set_list(const rendezvous::Key32& key, std::uint64_t version, rendezvous::Bytes blob);
  std::optional<StoredList> list(const rendezvous::Key32& key) const;
  // The list of `key` becomes (version, blob) once `after_gets` more ListGet
  // requests have been answered.
  void change_list_after(std::size_t after_gets, const rendezvous::Key32& key, std::uint64_t version,
                         rendezvous::Bytes blob);

  std::vector<ReceivedDatagram> received() const;
  std::size_t received_count() const;
  // The ListPut requests received, decoded, in arrival order.
  std::vector<rendezvous::ListPut> list_puts() const;

  std::optional<FakeRegistration> registration(const rendezvous::Key32& key) const;
  // Lookups of `key` answer these candidates from now on.
  void hold_registration(const rendezvous::Key32& key, std::vector<rendezvous::SocketAddr> candidates);
  // Relays for `key` go to `backend`.
  void relay_to(const rendezvous::Key32& key, rendezvous::SocketAddr backend);
  std::uint64_t relayed_count() const;
  int mac_failures() const;
  // MAC checks b3sum agreed with (mac_check_with_b3sum only).
  int b3sum_checks() const;

 private:
  struct PendingList {
    std::uint64_t version = 0;
    std::uint32_t total = 0;
    rendezvous::Signature signature{};
    rendezvous::Bytes data;
  };
  struct ListChange {
    std::size_t after_gets = 0;
    rendezvous::Key32 key{};
    std::uint64_t version = 0;
    rendezvous::Bytes blob;
  };

  void run();
  // The datagrams to send back for one received datagram; called with mu_ held.
  std::vector<rendezvous::Bytes> answer(const rendezvous::Bytes& datagram, const rendezvous::SocketAddr& from);
  rendezvous::RendezvousMessage answer_list_put(const rendezvous::ListPut& put);
  rendezvous::RendezvousMessage answer_list_get(const rendezvous::ListGet& get);
  std::optional<rendezvous::RendezvousMessage> answer_confirm(const rendezvous::Confirm& confirm,
                                                              const rendezvous::Bytes& datagram,
                                                              const rendezvous::SocketAddr& from);
  bool mac_matches(const rendezvous::Confirm& confirm, const rendezvous::Bytes& datagram);
  bool mac_matches_b3sum(const rendezvous::Key32& shared, const rendezvous::Bytes& message,
                         const rendezvous::Mac& mac);

  FakeRendezvousOptions options_;
  rendezvous::SocketAddr address_;
  rendezvous::Key32 secret_key_{};
  rendezvous::Key32 public_key_{};
  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;

  mutable std::mutex mu_;
  FakeRendezvousFaults faults_;
  int dropped_ = 0;
  bool flip_ = false;
  std::vector<ReceivedDatagram> received_;
  std::map<rendezvous::Key32, rendezvous::Cookie> challenges_;
  std::map<rendezvous::Key32, FakeRegistration> registrations_;
  std::map<rendezvous::Key32, StoredList> lists_;
  std::map<rendezvous::Key32, PendingList> pending_;
  std::optional<ListChange> change_;
  std::size_t gets_answered_ = 0;
  int mac_failures_ = 0;
  int b3sum_checks_ = 0;
  struct Relay {
    rendezvous::Key32 key{};
    rendezvous::SocketAddr backend;
    std::optional<rendezvous::SocketAddr> client;  // the latest sender
  };
  std::optional<Relay> relay_;
  std::uint64_t relayed_ = 0;
};

}  // namespace tarnelo::testing
