/*
 * Decides which members a commit may add, and records for this device's user who came, left or was
 * turned away. Requests to add people are filed and withdrawn in SQL tables; write_member_notices
 * uses a request up once its person is in the group, and settle_founding_requests clears the extra
 * marks on requests tied to founding a group. Member lists are compared by identity rather than by
 * device, so one person with several devices counts once. The notices go through write_own_notice,
 * which stores them as system messages and also lists their ids as this device's own.
 */
#include "e2e/membership.hpp"

#include "e2e/identities.hpp"
#include "e2e/members.hpp"

#include "sql.hpp"

#include "base/codec.hpp"
#include "base/log.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace tarnelo::e2e {

namespace mls = platform::mls;

// Gives nullopt for a credential that fails its checks. The word "server" cannot clash with a real
// identity, since the text of a 32-byte key is far longer.
std::optional<std::string> member_identity(const mls::MemberInfo& member) {
  auto who = member_from_credential(member.credential, member.signature_key);
  if (!who) return std::nullopt;
  if (const auto* d = std::get_if<DeviceMember>(&*who)) return d->cert.identityPub;
  return std::string("server");
}

// One entry per person: ada's phone, ada's laptop and the server member give two entries. Members
// whose credentials fail are left out without an error.
std::set<std::string> group_identities(const std::vector<mls::MemberInfo>& members) {
  std::set<std::string> out;
  for (const auto& m : members)
    if (auto id = member_identity(m)) out.insert(std::move(*id));
  return out;
}

// One entry per device, so ada's phone, ada's laptop and the server member give three here,
// against two in group_identities.
std::set<std::string> group_member_keys(const std::vector<mls::MemberInfo>& members) {
  std::set<std::string> out;
  for (const auto& m : members)
    if (auto who = member_from_credential(m.credential, m.signature_key)) out.insert(member_key(*who));
  return out;
}

namespace {
// Made when this device first files such a request; a store that never did
// has nothing to settle.
E2eResult<bool> founding_table(E2eEngine& engine, bool create) {
  // The result says whether the table is there. Without `create` it is looked up and not made, so
  // that callers can skip statements that would fail on a missing table.
  if (create) {
    if (auto r = sql::run(engine,
                          "CREATE TABLE IF NOT EXISTS e2e_founding_requests (account TEXT NOT NULL, "
                          "conversation TEXT NOT NULL, user TEXT NOT NULL, PRIMARY KEY (account, conversation, user))");
        !r)
      return fail(r.error());
    return true;
  }
  auto found = sql::query_text(engine, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1",
                               std::string("e2e_founding_requests"));
  if (!found) return fail(found.error());
  return found->has_value();
}

// Both kinds of request land in e2e_add_requests, the table the add checks read; a founding one
// gets a second row that ties it to the founding.
E2eResult<void> file_member_add(E2eEngine& engine, std::string_view conversation,
                                const std::vector<std::string>& users, bool founding) {
  auto table = founding_table(engine, founding);
  if (!table) return fail(table.error());
  for (const auto& user : users) {
    if (auto r = sql::run(engine,
                          "INSERT OR REPLACE INTO e2e_add_requests (account, conversation, user, at) "
                          "VALUES (?1, ?2, ?3, ?4)",
                          engine.account(), conversation, user, now_millis());
        !r)
      return r;
    // Without the table no request was ever marked, so there is no mark to remove.
    if (!*table) continue;
    // A request the user makes in a conversation named by its own id stands
    // on its own, whatever answer filed one before it.
    auto marked = founding ? sql::run(engine,
                                      "INSERT OR IGNORE INTO e2e_founding_requests (account, conversation, user) "
                                      "VALUES (?1, ?2, ?3)",
                                      engine.account(), conversation, user)
                           : sql::run(engine,
                                      "DELETE FROM e2e_founding_requests WHERE account = ?1 AND conversation = ?2 "
                                      "AND user = ?3",
                                      engine.account(), conversation, user);
    if (!marked) return marked;
  }
  return {};
}
}  // namespace

// Takes away a founding mark left for the same user, so a later settle_founding_requests does not
// drop this request.
E2eResult<void> request_member_add(E2eEngine& engine, std::string_view conversation,
                                   const std::vector<std::string>& users) {
  return file_member_add(engine, conversation, users, false);
}

// Creates the marks table if needed. The requests stay marked until settle_founding_requests is
// told how the founding ended.
E2eResult<void> request_founding_member_add(E2eEngine& engine, std::string_view conversation,
                                            const std::vector<std::string>& users) {
  return file_member_add(engine, conversation, users, true);
}

// Say ada's request is marked and bob's is not. With `founded` true both requests stay; with false
// ada's is deleted and bob's stays. The marks of the conversation go in both cases.
E2eResult<void> settle_founding_requests(E2eEngine& engine, std::string_view conversation, bool founded) {
  auto table = founding_table(engine, false);
  if (!table) return fail(table.error());
  if (!*table) return {};
  if (!founded) {
    // Read before the deletes, since afterwards nothing would tell which users to name in the log.
    auto dropped = sql::query_texts(engine,
                                    "SELECT user FROM e2e_founding_requests WHERE account = ?1 AND conversation = ?2",
                                    engine.account(), conversation);
    if (!dropped) return fail(dropped.error());
    for (const auto& user : *dropped)
      log::warn("tarnelo_lib::mls", "member request dropped",
                {{"conversation", std::string(conversation)},
                 {"user", user},
                 {"error", "another device founded the group this device was asked to found"}});
    // The subquery picks the requests by their marks, so this must run before the marks are
    // deleted below; the other way round it would match nothing and the requests would stay.
    if (auto r = sql::run(engine,
                          "DELETE FROM e2e_add_requests WHERE account = ?1 AND conversation = ?2 AND user IN "
                          "(SELECT user FROM e2e_founding_requests WHERE account = ?1 AND conversation = ?2)",
                          engine.account(), conversation);
        !r)
      return r;
  }
  return sql::run(engine, "DELETE FROM e2e_founding_requests WHERE account = ?1 AND conversation = ?2",
                  engine.account(), conversation);
}

// Removes the mark along with the request; a mark left behind would make settle_founding_requests
// log a request as dropped that was already withdrawn.
E2eResult<void> withdraw_member_add(E2eEngine& engine, std::string_view conversation, std::string_view user) {
  auto table = founding_table(engine, false);
  if (!table) return fail(table.error());
  if (*table)
    if (auto r = sql::run(engine,
                          "DELETE FROM e2e_founding_requests WHERE account = ?1 AND conversation = ?2 AND user = ?3",
                          engine.account(), conversation, user);
        !r)
      return r;
  return sql::run(engine, "DELETE FROM e2e_add_requests WHERE account = ?1 AND conversation = ?2 AND user = ?3",
                  engine.account(), conversation, user);
}

// Matches the user name exactly as it was filed, and does not tell a founding request from an
// ordinary one.
E2eResult<bool> member_add_requested(E2eEngine& engine, std::string_view conversation, std::string_view user) {
  auto r = sql::query_text(engine,
                           "SELECT user FROM e2e_add_requests WHERE account = ?1 AND conversation = ?2 AND user = ?3",
                           engine.account(), conversation, user);
  if (!r) return fail(r.error());
  return r->has_value();
}

// `before` is the membership ahead of the commit. With ada and the server member in it, a commit
// by the server member may add ada's new laptop but not bob, while a commit by ada's phone may add
// bob. The check covers the whole commit: one refused member refuses all of it.
E2eResult<void> check_commit_adds(const std::vector<mls::MemberInfo>& before, const mls::MemberInfo& committer,
                                  const std::vector<mls::MemberInfo>& added) {
  const auto known = group_identities(before);
  auto by = member_from_credential(committer.credential, committer.signature_key);
  // A committer whose credential fails refuses the commit even when it adds nobody.
  if (!by) return fail(by.error());
  const bool person = std::holds_alternative<DeviceMember>(*by);
  for (const auto& a : added) {
    auto id = member_identity(a);
    // group_identities passes over credentials that fail, but here skipping one would let an
    // unchecked member in unnoticed, so it is an error.
    if (!id) return fail(E2eError::invalid("a commit adds a member whose credential does not check out"));
    // Only a person's device acts on its user's word; the server member
    // brings in nobody new.
    if (!known.contains(*id) && !person)
      return fail(E2eError::invalid("a commit by the server member adds a person who is not in the group"));
  }
  return {};
}

// Removals are matched by leaf index against `before` alone, and the added members are appended
// afterwards, so a new member placed in a freed leaf is kept. From leaves 0, 1, 2 with 1 removed
// and a new member at 1 the result is 0, 2, 1: callers cannot count on leaf order.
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

// Several users may hold the same identity key. The one who has had it longest wins, and equal
// times are settled by name, so the answer is the same on each call.
E2eResult<std::optional<std::string>> first_user_of_identity(E2eEngine& engine, std::string_view identity) {
  return sql::query_text(engine,
                         "SELECT user FROM e2e_identities WHERE account = ?1 AND identity_pub = ?2 "
                         "ORDER BY since, user LIMIT 1",
                         engine.account(), identity);
}

// NoticePlace::Now dates the id by the clock; the other place sets it just behind the greatest
// stored id, whatever the clock says. The message row is written first and its id is then entered
// in e2e_own_notices, where write_refused_notice looks for it.
E2eResult<void> write_own_notice(E2eEngine& engine, std::string_view conversation,
                                 const nlohmann::ordered_json& notice, const std::string& text, NoticePlace place) {
  const std::string json = notice.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A row of that id stored already (a guess would have to hit 40 random
  // bits) leaves it as it is, and the notice takes the next id.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // ULID text sorts like its value, so the greatest text is the latest id. It is read again on
    // each attempt to take in a row stored meanwhile.
    auto greatest = sql::query_text(engine, "SELECT MAX(id) FROM e2e_messages WHERE account = ?1 AND conversation = ?2",
                                    engine.account(), conversation);
    if (!greatest) return fail(greatest.error());
    std::string id;
    if (place == NoticePlace::Now) {
      id = next_notice_id(*greatest, contracts::Ulid::generate());
    } else {
      // With nothing stored yet it goes before everything to come, which the
      // stream brings after it; the server's cut-off of the history does not
      // reach a notice of the device's own.
      const contracts::Ulid least(0, 0);
      // The stored id must parse, because next_notice_id returns its second argument for an id it
      // cannot read, and here that is the zero id. With zero as `fresh`, a readable stored id
      // always counts as at or past it, so the result is that id plus a random step. With nothing
      // stored the step starts from zero: a step of 5 gives the id of value 5, with a time part of
      // 0.
      const bool stored = *greatest && contracts::Ulid::parse(**greatest);
      id = next_notice_id(stored ? **greatest : least.str(), least);
      // The zero id comes back only if the random bits of the greatest id had no room for the
      // step; an id from the clock is taken then.
      if (id == least.str()) id = contracts::Ulid::generate().str();
    }
    if (auto r = sql::run(engine,
                          "INSERT OR IGNORE INTO e2e_messages (account, conversation, id, sender, at, notice, text) "
                          "VALUES (?1, ?2, ?3, 'system', ?4, ?5, ?6)",
                          engine.account(), conversation, id, now_millis(), json, text);
        !r)
      return r;
    // changes() reports on the latest insert, update or delete of the connection, so no other
    // write may come between. "0" means OR IGNORE skipped the row because the id was taken, and
    // the loop tries again, four times at most before it gives up with a storage error.
    auto took = sql::query_text(engine, "SELECT changes()");
    if (!took) return fail(took.error());
    if (took->value_or("0") == "0") continue;
    return sql::run(engine, "INSERT OR IGNORE INTO e2e_own_notices (account, conversation, id) VALUES (?1, ?2, ?3)",
                    engine.account(), conversation, id);
  }
  return fail(E2eError::storage("no free id for a notice"));
}

namespace {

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

// Keeps the member beside its identity, because the device name in its certificate is the fallback
// when no user is known for the key.
struct NamedIdentity {
  std::string identity;
  std::optional<MemberId> who;
};

// If `from` holds ada's phone, ada's laptop and bob, and `in` holds bob, the result is one entry
// for ada with the phone, the first device met. Order follows `from`.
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
    // insert().second is false for an identity met before, which is what keeps a person's further
    // devices out.
    if (in.contains(id) || !seen.insert(id).second) continue;
    out.push_back({id, std::move(*who)});
  }
  return out;
}

// The user first seen with an identity (none for the server member) and the
// name a notice gives it.
struct NoticeName {
  std::optional<std::string> user;
  std::string name;
};
// The server member has no row to look up, so `user` stays empty and the name comes from the
// member. The same happens for an identity with no stored user.
E2eResult<NoticeName> notice_name_of(E2eEngine& engine, const std::string& identity, const std::optional<MemberId>& who) {
  NoticeName out;
  if (identity != "server") {
    auto u = first_user_of_identity(engine, identity);
    if (!u) return fail(u.error());
    out.user = *u;
  }
  out.name = member_notice_name(out.user, who);
  return out;
}

// Spelled the way group_identities spells it, so the value can be used in the same sets.
std::string own_identity(const E2eEngine& engine) {
  if (const auto* d = std::get_if<DeviceMember>(&engine.own_member())) return d->cert.identityPub;
  return "server";
}

}  // namespace

// Compares the two lists both ways: from ada and bob to ada and carol it reports carol as added
// and bob as removed. A second device for ada changes no identity and gives no such notice; new
// keys for a device are told through `replaced`. An empty `committer` stands for this device
// itself.
E2eResult<void> write_member_notices(E2eEngine& engine, std::string_view conversation,
                                     const std::vector<mls::MemberInfo>& before,
                                     const std::vector<mls::MemberInfo>& after,
                                     const std::optional<mls::MemberInfo>& committer,
                                     const std::vector<mls::MemberInfo>& replaced) {
  const auto added = identities_missing_from(after, group_identities(before));
  const auto removed = identities_missing_from(before, group_identities(after));
  if (added.empty() && removed.empty() && replaced.empty()) return {};

  std::optional<MemberId> by_member;
  if (committer) {
    // If the committer's credential fails, `by_member` stays empty and the notices say "someone".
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
  // The server member's name needs no lookup, so member_notice_name falls through to "the server".
  if (by_identity && *by_identity != "server") {
    auto u = first_user_of_identity(engine, *by_identity);
    if (!u) return fail(u.error());
    by_user = *u;
  }
  const std::string by_name = member_notice_name(by_user, by_member);

  // Writes one notice and, for an addition, deletes the requests it fulfils. They are found
  // through the identity, so if several users share the key, the requests of all of them in this
  // conversation go.
  auto write = [&](const NamedIdentity& n, bool add) -> E2eResult<void> {
    auto named = notice_name_of(engine, n.identity, n.who);
    if (!named) return fail(named.error());
    // In the words of the server's own notices, so the message view shows
    // it alike; `source` tells it apart.
    const nlohmann::ordered_json notice{{"kind", add ? "added" : "removed"},
                                  {"users", nlohmann::ordered_json::array({named->user.value_or(named->name)})},
                                  {"by", by_user.value_or(by_name)},
                                  {"identityPub", n.identity},
                                  {"source", "commit"}};
    // The committer is what this device checked; who asked for a removal is
    // only the server's word, and its own notice beside this one says it.
    const std::string text = by_name + (add ? " added " : " removed ") + named->name;
    // A commit's notice goes right after the rows stored before it, in the
    // stream's order: with the time this device read the commit, a device
    // that caught up showed it after every message posted since.
    if (auto r = write_own_notice(engine, conversation, notice, text, NoticePlace::Stream); !r) return r;
    // A person brought in has used up the request that let them in: the
    // server cannot bring them back through it after a removal.
    if (add)
      return sql::run(engine,
                      "DELETE FROM e2e_add_requests WHERE account = ?1 AND conversation = ?2 AND user IN "
                      "(SELECT user FROM e2e_identities WHERE account = ?1 AND identity_pub = ?3)",
                      engine.account(), conversation, n.identity);
    return {};
  };
  // Each stream notice takes an id after the greatest one stored, so the order of these loops is
  // the order shown: additions, removals, then replaced keys.
  for (const auto& n : added)
    if (auto r = write(n, true); !r) return r;
  for (const auto& n : removed)
    if (auto r = write(n, false); !r) return r;
  // No person comes or goes, but a device's keys in the group are new: the
  // user is told, so that a server cannot swap a device's keys unseen.
  for (const auto& leaf : replaced) {
    auto who = member_from_credential(leaf.credential, leaf.signature_key);
    // A leaf whose credential fails has no identity to name, so it gets no notice.
    if (!who) continue;
    const auto* device = std::get_if<DeviceMember>(&*who);
    const std::string identity = device ? device->cert.identityPub : std::string("server");
    auto named = notice_name_of(engine, identity, *who);
    if (!named) return fail(named.error());
    const std::string device_name = device ? device->cert.name : std::string();
    const nlohmann::ordered_json notice{{"kind", "replaced"},
                                        {"users", nlohmann::ordered_json::array({named->user.value_or(named->name)})},
                                        {"by", by_user.value_or(by_name)},
                                        {"identityPub", identity},
                                        {"device", device_name},
                                        {"source", "commit"}};
    // With a known user this reads as bob's device "phone". Without one, `name` already says a
    // device named "phone", so the device name is not added twice.
    const std::string whose = named->user ? named->name + "'s device \"" + device_name + "\"" : named->name;
    if (auto r = write_own_notice(engine, conversation, notice, by_name + " gave " + whose + " new keys in the group",
                                  NoticePlace::Stream);
        !r)
      return r;
  }
  return {};
}

// This device's own identity is given as already known, which leaves out the user's other devices
// as well. The notice has no "by", since a welcome shows who is in the group and not who added
// them.
E2eResult<void> write_join_notices(E2eEngine& engine, std::string_view conversation,
                                   const std::vector<mls::MemberInfo>& members) {
  for (const auto& n : identities_missing_from(members, {own_identity(engine)})) {
    auto named = notice_name_of(engine, n.identity, n.who);
    if (!named) return fail(named.error());
    const nlohmann::ordered_json notice{{"kind", "present"},
                                        {"users", nlohmann::ordered_json::array({named->user.value_or(named->name)})},
                                        {"identityPub", n.identity},
                                        {"source", "welcome"}};
    if (auto r = write_own_notice(engine, conversation, notice,
                                  named->name + " was in the group when this device joined", NoticePlace::Stream);
        !r)
      return r;
  }
  return {};
}

// `strangers` are the members named in the notice, and `listed` picks between the two refusal
// reasons in both the JSON and the text.
E2eResult<void> write_refused_notice(E2eEngine& engine, std::string_view conversation, ByteView welcome,
                                     const std::vector<mls::MemberInfo>& strangers, bool listed) {
  // The server may offer the same Welcome on every run: it is told once.
  Bytes digest(32);
  crypto_hash_sha256(digest.data(), welcome.data(), welcome.size());
  // Half of the 32-byte digest is kept, which gives a tag of 32 hex characters.
  const std::string tag = base::to_hex(std::span<const std::uint8_t>(digest.data(), 16));
  // The join with e2e_own_notices counts only notices this device wrote, so a stored message that
  // merely carries the same "welcome" value does not silence this one. json_valid is there because
  // json_extract raises an error on malformed text.
  auto told = sql::query_text(engine,
                              "SELECT m.id FROM e2e_messages m JOIN e2e_own_notices o ON o.account = m.account AND "
                              "o.conversation = m.conversation AND o.id = m.id WHERE m.account = ?1 AND "
                              "m.conversation = ?2 AND json_valid(m.notice) AND "
                              "json_extract(m.notice, '$.welcome') = ?3",
                              engine.account(), conversation, tag);
  if (!told) return fail(told.error());
  if (*told) return {};
  nlohmann::ordered_json users = nlohmann::ordered_json::array();
  std::set<std::string> seen;
  for (const auto& m : strangers) {
    auto who = member_from_credential(m.credential, m.signature_key);
    // Members whose credentials fail all get the empty identity, so together they make one entry
    // in the list.
    const std::string identity = member_identity(m).value_or("");
    if (!seen.insert(identity).second) continue;
    // The empty identity is passed on as "server" to skip the user lookup, while `who` stays
    // empty; the name therefore becomes "someone" and not "the server".
    auto named = notice_name_of(engine, identity.empty() ? std::string("server") : identity,
                                who ? std::optional<MemberId>(*who) : std::nullopt);
    if (!named) return fail(named.error());
    users.push_back(named->user.value_or(named->name));
  }
  // The "welcome" field is what the query above searches for; under another name the same Welcome
  // would be reported on each run.
  const nlohmann::ordered_json notice{{"kind", "refused"},
                                      {"users", users},
                                      {"reason", listed ? "stranger" : "unlisted"},
                                      {"welcome", tag},
                                      {"source", "welcome"}};
  return write_own_notice(engine, conversation, notice,
                          std::string("not joined: ") + (listed ? kStrangerRefusal : kUnlistedRefusal),
                          NoticePlace::Now);
}

// Unlike write_refused_notice it does not look for an earlier notice: each call writes another
// one, so the caller decides how often the user is told.
E2eResult<void> write_behind_notice(E2eEngine& engine, std::string_view conversation) {
  const nlohmann::ordered_json notice{{"kind", "behind"}, {"source", "commit"}};
  return write_own_notice(engine, conversation, notice,
                          "this device could not follow the group's changes and waits to be added again",
                          NoticePlace::Stream);
}

}  // namespace tarnelo::e2e
