#include "e2e/membership.hpp"

#include "e2e/identities.hpp"
#include "e2e/members.hpp"

#include "sql.hpp"

#include <nlohmann/json.hpp>

namespace tarnelo::e2e {

namespace mls = platform::mls;

std::optional<std::string> member_identity(const mls::MemberInfo& member) {
  auto who = member_from_credential(member.credential, member.signature_key);
  if (!who) return std::nullopt;
  if (const auto* d = std::get_if<DeviceMember>(&*who)) return d->cert.identityPub;
  return std::string("server");
}

std::set<std::string> group_identities(const std::vector<mls::MemberInfo>& members) {
  std::set<std::string> out;
  for (const auto& m : members)
    if (auto id = member_identity(m)) out.insert(std::move(*id));
  return out;
}

std::set<std::string> group_member_keys(const std::vector<mls::MemberInfo>& members) {
  std::set<std::string> out;
  for (const auto& m : members)
    if (auto who = member_from_credential(m.credential, m.signature_key)) out.insert(member_key(*who));
  return out;
}

E2eResult<void> request_member_add(E2eEngine& engine, std::string_view conversation,
                                   const std::vector<std::string>& users) {
  for (const auto& user : users)
    if (auto r = sql::run(engine,
                          "INSERT OR REPLACE INTO e2e_add_requests (account, conversation, user, at) "
                          "VALUES (?1, ?2, ?3, ?4)",
                          engine.account(), conversation, user, now_millis());
        !r)
      return r;
  return {};
}

E2eResult<void> withdraw_member_add(E2eEngine& engine, std::string_view conversation, std::string_view user) {
  return sql::run(engine, "DELETE FROM e2e_add_requests WHERE account = ?1 AND conversation = ?2 AND user = ?3",
                  engine.account(), conversation, user);
}

E2eResult<bool> member_add_requested(E2eEngine& engine, std::string_view conversation, std::string_view user) {
  auto r = sql::query_text(engine,
                           "SELECT user FROM e2e_add_requests WHERE account = ?1 AND conversation = ?2 AND user = ?3",
                           engine.account(), conversation, user);
  if (!r) return fail(r.error());
  return r->has_value();
}

E2eResult<void> check_commit_adds(const std::vector<mls::MemberInfo>& before, const mls::MemberInfo& committer,
                                  const std::vector<mls::MemberInfo>& added) {
  const auto known = group_identities(before);
  auto by = member_from_credential(committer.credential, committer.signature_key);
  if (!by) return fail(by.error());
  const bool person = std::holds_alternative<DeviceMember>(*by);
  for (const auto& a : added) {
    auto id = member_identity(a);
    if (!id) return fail(E2eError::invalid("a commit adds a member whose credential does not check out"));
    // Only a person's device acts on its user's word; the server member
    // brings in nobody new.
    if (!known.contains(*id) && !person)
      return fail(E2eError::invalid("a commit by the server member adds a person who is not in the group"));
  }
  return {};
}

std::vector<mls::MemberInfo> members_after(const std::vector<mls::MemberInfo>& before,
                                           const std::vector<mls::MemberInfo>& removed,
                                           const std::vector<mls::MemberInfo>& added) {
  std::vector<mls::MemberInfo> out;
  for (const auto& m : before) {
    bool gone = false;
    for (const auto& r : removed) gone = gone || r.leaf == m.leaf;
    if (!gone) out.push_back(m);
  }
  out.insert(out.end(), added.begin(), added.end());
  return out;
}

namespace {

// The user first seen with this identity key, if any: a name the server
// lists later under the same key does not rename the person in notices.
E2eResult<std::optional<std::string>> user_of_identity(E2eEngine& engine, std::string_view identity) {
  return sql::query_text(engine,
                         "SELECT user FROM e2e_identities WHERE account = ?1 AND identity_pub = ?2 "
                         "ORDER BY since, user LIMIT 1",
                         engine.account(), identity);
}

// How a notice names a member: the user's name up to the at sign, else the
// certificate's device name, else "the server".
std::string member_notice_name(const std::optional<std::string>& user, const std::optional<MemberId>& who) {
  if (user) return user->substr(0, user->find('@'));
  if (who) {
    if (const auto* d = std::get_if<DeviceMember>(&*who)) return "a device named \"" + d->cert.name + "\"";
    return "the server";
  }
  return "someone";
}

// A commit's notice goes right after the rows stored before it, in the
// stream's order: with the time this device read the commit, a device that
// caught up showed it after every message posted since.
// With nothing stored yet it takes the time: an id before every other one
// would fall to the server's cut-off of the conversation's history.
std::string commit_notice_id(const std::optional<std::string>& greatest) {
  const contracts::Ulid least(0, 0);
  if (greatest && contracts::Ulid::parse(*greatest)) {
    std::string after = next_notice_id(greatest, least);
    if (after != least.str()) return after;
  }
  return contracts::Ulid::generate().str();
}

struct NamedIdentity {
  std::string identity;
  std::optional<MemberId> who;
};

std::vector<NamedIdentity> identities_missing_from(const std::vector<mls::MemberInfo>& from,
                                                   const std::set<std::string>& in) {
  std::vector<NamedIdentity> out;
  std::set<std::string> seen;
  for (const auto& m : from) {
    auto who = member_from_credential(m.credential, m.signature_key);
    if (!who) continue;
    const std::string id = std::holds_alternative<DeviceMember>(*who)
                               ? std::get<DeviceMember>(*who).cert.identityPub
                               : std::string("server");
    if (in.contains(id) || !seen.insert(id).second) continue;
    out.push_back({id, std::move(*who)});
  }
  return out;
}

}  // namespace

E2eResult<void> write_member_notices(E2eEngine& engine, std::string_view conversation,
                                     const std::vector<mls::MemberInfo>& before,
                                     const std::vector<mls::MemberInfo>& after,
                                     const std::optional<mls::MemberInfo>& committer) {
  const auto added = identities_missing_from(after, group_identities(before));
  const auto removed = identities_missing_from(before, group_identities(after));
  if (added.empty() && removed.empty()) return {};

  std::optional<MemberId> by_member;
  if (committer) {
    if (auto who = member_from_credential(committer->credential, committer->signature_key)) by_member = *who;
  } else {
    by_member = engine.own_member();
  }
  std::optional<std::string> by_identity;
  if (by_member)
    by_identity = std::holds_alternative<DeviceMember>(*by_member)
                      ? std::get<DeviceMember>(*by_member).cert.identityPub
                      : std::string("server");
  std::optional<std::string> by_user;
  if (by_identity && *by_identity != "server") {
    auto u = user_of_identity(engine, *by_identity);
    if (!u) return fail(u.error());
    by_user = *u;
  }
  const std::string by_name = member_notice_name(by_user, by_member);

  auto write = [&](const NamedIdentity& n, bool add) -> E2eResult<void> {
    std::optional<std::string> user;
    if (n.identity != "server") {
      auto u = user_of_identity(engine, n.identity);
      if (!u) return fail(u.error());
      user = *u;
    }
    const std::string name = member_notice_name(user, n.who);
    // In the words of the server's own notices, so the message view shows
    // it alike; `source` tells it apart.
    nlohmann::ordered_json notice{{"kind", add ? "added" : "removed"},
                                  {"users", nlohmann::ordered_json::array({user.value_or(name)})},
                                  {"by", by_user.value_or(by_name)},
                                  {"identityPub", n.identity},
                                  {"source", "commit"}};
    const std::string text = by_name + (add ? " added " : " removed ") + name;
    auto greatest = sql::query_text(engine, "SELECT MAX(id) FROM e2e_messages WHERE account = ?1 AND conversation = ?2",
                                    engine.account(), conversation);
    if (!greatest) return fail(greatest.error());
    const std::string id = commit_notice_id(*greatest);
    if (auto r = sql::run(engine,
                          "INSERT OR IGNORE INTO e2e_messages (account, conversation, id, sender, at, notice, text) "
                          "VALUES (?1, ?2, ?3, 'system', ?4, ?5, ?6)",
                          engine.account(), conversation, id, now_millis(),
                          notice.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), text);
        !r)
      return r;
    // A person brought in has used up the request that let them in: the
    // server cannot bring them back through it after a removal.
    if (add)
      return sql::run(engine,
                      "DELETE FROM e2e_add_requests WHERE account = ?1 AND conversation = ?2 AND user IN "
                      "(SELECT user FROM e2e_identities WHERE account = ?1 AND identity_pub = ?3)",
                      engine.account(), conversation, n.identity);
    return {};
  };
  for (const auto& n : added)
    if (auto r = write(n, true); !r) return r;
  for (const auto& n : removed)
    if (auto r = write(n, false); !r) return r;
  return {};
}

}  // namespace tarnelo::e2e
