// Requests to addresses a model chose: while a PeerGuard lives on a thread,
// every request that thread sends through any Client
//   - checks each address it is about to connect to (every DNS answer, every
//     redirect hop) with the guard's check, and refuses to dial one it fails;
//   - opens connections of its own and gives none back to the pool, so a
//     connection checked for someone else is never reused;
//   - goes direct, never through a proxy.
// A refused address fails the request as a connection failure; refused()
// then tells the caller why.
//
// Transfers run on the sending thread, so the guard covers exactly the
// requests sent inside its scope. Not shared between threads.
#pragma once

#include <cstddef>
#include <functional>

struct sockaddr;

namespace tarnelo::platform::http {

class PeerGuard {
 public:
  using Check = std::function<bool(const struct sockaddr* address, std::size_t length)>;
  explicit PeerGuard(Check check);
  ~PeerGuard();
  PeerGuard(const PeerGuard&) = delete;
  PeerGuard& operator=(const PeerGuard&) = delete;

  // Some address was refused since the guard began.
  bool refused() const { return refused_; }
  // Asked before each connect.
  bool admit(const struct sockaddr* address, std::size_t length);

 private:
  Check check_;
  bool refused_ = false;
  PeerGuard* previous_ = nullptr;
};

// The guard of this thread, or nullptr.
PeerGuard* current_peer_guard();

}  // namespace tarnelo::platform::http
