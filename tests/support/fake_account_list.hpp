// The fake server's account-list side: the one sealed list each account
// keeps at "/api/v1/account-list".
//
//   FakeServer server;
//   FakeApi api(server);
//   FakeAccountList lists(server, api);   // registers GET and PUT
//   … app syncs …
//   auto kept = lists.stored(user_id);     // {version, blob} as PUT
//
//   GET  → {"version":v,"blob":"…"}; 404 not_found while nothing is kept
//   PUT  {"version","blob"} → {} ; 409 conflict unless the version is newer
//        than the kept one; 400 for a body without both members
//   both → 401 without a session of `api`
//
// The blob is kept as sent: the server never sees inside a sealed list.
// Fault modes break the routes on purpose. Thread-safe.
#pragma once

#include "support/fake_api.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tarnelo::testing {

struct FakeStoredList {
  std::uint64_t version = 0;
  std::string blob;
  friend bool operator==(const FakeStoredList&, const FakeStoredList&) = default;
};

enum class FakeListFault : std::uint8_t {
  None,
  NotFound,     // GET answers 404 not_found whatever is kept
  Conflict,     // PUT answers 409 conflict and keeps nothing
  ServerError,  // GET and PUT answer 500 internal
};

class FakeAccountList {
 public:
  FakeAccountList(FakeServer& server, const FakeApi& api);
  FakeAccountList(const FakeAccountList&) = delete;
  FakeAccountList& operator=(const FakeAccountList&) = delete;

  void set_fault(FakeListFault fault);
  // What the account keeps; nullopt when nothing.
  std::optional<FakeStoredList> stored(const std::string& user_id) const;
  // Puts a list in place as if a device had written it (any body text).
  void put(const std::string& user_id, std::uint64_t version, std::string blob);
  // Answers GET with this raw JSON body instead (for malformed answers).
  void answer_raw(const std::string& user_id, std::string body);
  std::size_t puts() const;

 private:
  FakeResponse get(const FakeRequest& request);
  FakeResponse put_route(const FakeRequest& request);

  const FakeApi& api_;
  mutable std::mutex m_;
  FakeListFault fault_ = FakeListFault::None;
  std::map<std::string, FakeStoredList> lists_;  // by user id
  std::map<std::string, std::string> raw_;       // by user id
  std::size_t puts_ = 0;
};

}  // namespace tarnelo::testing
