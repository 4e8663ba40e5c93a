/*
 * Answers GET and PUT for one versioned blob per account, kept in a map keyed by the user id of
 * the session. Both handlers first ask the FakeApi for that session, then take m_ and look at the
 * fault mode before any stored data, so a fault wins over whatever is kept. Tests reach the same
 * maps through put, stored and answer_raw, which go past the session, fault and version checks.
 */
#include "support/fake_account_list.hpp"

namespace tarnelo::testing {

// The routes capture this and api_ is a reference, so this object and the FakeApi must outlive the
// server's use of the routes.
FakeAccountList::FakeAccountList(FakeServer& server, const FakeApi& api) : api_(api) {
  server.route("GET", "/api/v1/account-list", [this](const FakeRequest& r) { return get(r); });
  server.route("PUT", "/api/v1/account-list", [this](const FakeRequest& r) { return put_route(r); });
}

void FakeAccountList::set_fault(FakeListFault fault) {
  std::lock_guard l(m_);
  fault_ = fault;
}

std::optional<FakeStoredList> FakeAccountList::stored(const std::string& user_id) const {
  std::lock_guard l(m_);
  auto it = lists_.find(user_id);
  if (it == lists_.end()) return std::nullopt;
  return it->second;
}

// Overwrites without comparing versions, so a test can also set an older one; puts_ is left alone,
// as it counts only requests.
void FakeAccountList::put(const std::string& user_id, std::uint64_t version, std::string blob) {
  std::lock_guard l(m_);
  lists_[user_id] = FakeStoredList{version, std::move(blob)};
}

void FakeAccountList::answer_raw(const std::string& user_id, std::string body) {
  std::lock_guard l(m_);
  raw_[user_id] = std::move(body);
}

std::size_t FakeAccountList::puts() const {
  std::lock_guard l(m_);
  return puts_;
}

FakeResponse FakeAccountList::get(const FakeRequest& request) {
  auto session = api_.authorize(request);
  if (!session) return FakeResponse::error(401, "unauthorized", "no session");
  std::lock_guard l(m_);
  if (fault_ == FakeListFault::ServerError) return FakeResponse::error(500, "internal", "account lists are down");
  if (fault_ == FakeListFault::NotFound) return FakeResponse::error(404, "not_found", "no account list");
  // A raw answer hides the stored list from GET but not from stored(), and PUT still compares with
  // the stored one.
  if (auto raw = raw_.find(session->user_id); raw != raw_.end())
    return FakeResponse::text(raw->second, 200, "application/json");
  auto it = lists_.find(session->user_id);
  if (it == lists_.end()) return FakeResponse::error(404, "not_found", "no account list");
  return FakeResponse::json({{"version", it->second.version}, {"blob", it->second.blob}});
}

FakeResponse FakeAccountList::put_route(const FakeRequest& request) {
  auto session = api_.authorize(request);
  if (!session) return FakeResponse::error(401, "unauthorized", "no session");
  auto body = request.json();
  std::lock_guard l(m_);
  // Counted before the fault, body and version checks, so refused PUTs count too; those without a
  // session do not.
  ++puts_;
  if (fault_ == FakeListFault::ServerError) return FakeResponse::error(500, "internal", "account lists are down");
  if (fault_ == FakeListFault::Conflict) return FakeResponse::error(409, "conflict", "a newer account list is kept");
  // The shape is proven before the members are read. A version such as -1, 1.5 or "3" is not an
  // unsigned number and gives 400.
  if (!body.is_object() || !body.contains("version") || !body["version"].is_number_unsigned() ||
      !body.contains("blob") || !body["blob"].is_string())
    return FakeResponse::error(400, "bad_request", "an account list needs version and blob");
  auto version = body["version"].get<std::uint64_t>();
  auto it = lists_.find(session->user_id);
  // Equal versions conflict as well: with 3 kept, a PUT of 3 gets 409 and a PUT of 4 replaces it.
  if (it != lists_.end() && it->second.version >= version)
    return FakeResponse::error(409, "conflict", "a newer account list is kept");
  lists_[session->user_id] = FakeStoredList{version, body["blob"].get<std::string>()};
  return FakeResponse::json(nlohmann::json::object());
}

}  // namespace tarnelo::testing
