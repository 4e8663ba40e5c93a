/*
 * Keeps, per account, the identity key held for each user and the verified mark the user set after
 * comparing it. A conversation's list of people enters through replace_people, which stores keys
 * seen for the first time and, where a key differs from the stored one, replaces it, clears the
 * mark and writes notices through write_own_notice. The marks and key_package_allowed are judged
 * against those stored keys, so a people list has to be taken in before its people can be verified
 * or matched by key. The state lies in the engine's SQL tables.
 */
#include "e2e/identities.hpp"

#include "e2e/groups.hpp"
#include "e2e/membership.hpp"

#include "sql.hpp"

#include <sodium.h>

#include <mls/storage.hpp>

namespace tarnelo::e2e {

// Two levels of absence: a failed result is a storage error, a successful one holding nullopt
// means no key is stored for this user. Callers test both before they dereference.
E2eResult<std::optional<std::string>> stored_identity_key(E2eEngine& engine, std::string_view user) {
  return sql::query_text(engine, "SELECT identity_pub FROM e2e_identities WHERE account = ?1 AND user = ?2",
                         engine.account(), user);
}

// Fills a gap and nothing more: with a key already stored, even a different one, or with no key
// given, it hands back what was stored. Replacing a key is left to replace_people, which also
// resets the mark.
E2eResult<std::optional<std::string>> note_identity_key(E2eEngine& engine, std::string_view user,
                                                        const std::optional<std::string>& identity) {
  auto stored = stored_identity_key(engine, user);
  if (!stored || stored->has_value() || !identity) return stored;
  auto r = sql::run(engine,
                    "INSERT OR IGNORE INTO e2e_identities (account, user, identity_pub, since) VALUES (?1, ?2, ?3, ?4)",
                    engine.account(), user, *identity, now_millis());
  if (!r) return fail(r.error());
  // Read again rather than returning `identity`, because OR IGNORE keeps a row that is already
  // there and the caller must get the key the table really holds.
  return stored_identity_key(engine, user);
}

// The join makes a mark count only for the key it was made on: a mark on key A gives false once
// the stored key is B, even if its verified column still holds 1.
E2eResult<bool> is_verified(E2eEngine& engine, std::string_view user) {
  auto r = sql::query_text(engine,
                           "SELECT 'x' FROM e2e_verified v JOIN e2e_identities i ON i.account = v.account AND "
                           "i.user = v.user WHERE v.account = ?1 AND v.user = ?2 AND v.verified = 1 AND "
                           "v.identity_pub = i.identity_pub",
                           engine.account(), user);
  if (!r) return fail(r.error());
  return r->has_value();
}

E2eResult<VerificationMark> set_verified_mark(E2eEngine& engine, std::string_view user, std::string_view identity,
                                              bool verified) {
  auto stored = stored_identity_key(engine, user);
  if (!stored) return fail(stored.error());
  // The caller passes the key the user compared. If the stored key has moved on meanwhile, or none
  // is stored, the mark is refused, and this holds for taking a mark back (`verified` false) as
  // well.
  if (!*stored || **stored != identity)
    return fail(E2eError::conflict("this person's safety number changed: compare again"));
  VerificationMark mark{std::string(user), std::string(identity), verified, now_millis()};
  // One row per account and user, so a new mark overwrites the earlier one together with the key
  // it was bound to. The row and the returned mark share the same time.
  auto r = sql::run(engine,
                    "INSERT INTO e2e_verified (account, user, identity_pub, verified, at) VALUES (?1, ?2, ?3, ?4, ?5) "
                    "ON CONFLICT(account, user) DO UPDATE SET identity_pub = excluded.identity_pub, "
                    "verified = excluded.verified, at = excluded.at",
                    engine.account(), user, identity, verified ? 1 : 0, mark.at);
  if (!r) return fail(r.error());
  return mark;
}

E2eResult<std::vector<std::string>> verified_users(E2eEngine& engine) {
  return sql::query_texts(engine,
                          "SELECT v.user FROM e2e_verified v JOIN e2e_identities i ON i.account = v.account AND "
                          "i.user = v.user WHERE v.account = ?1 AND v.verified = 1 AND "
                          "v.identity_pub = i.identity_pub ORDER BY v.user",
                          engine.account());
}

// Gives `fresh` when it already sorts after `greatest`, or when `greatest` is absent or no ULID.
// Otherwise it counts up from `greatest`, so a clock running behind the stored rows does not put
// the notice before them.
std::string next_notice_id(const std::optional<std::string>& greatest, contracts::Ulid fresh) {
  if (greatest) {
    if (auto g = contracts::Ulid::parse(*greatest); g && *g >= fresh) {
      // A step of 1 to 2^40 within the 80 random bits: the id still sorts
      // right after `greatest`, and a server that knows every stored id
      // cannot tell it in advance (to take it first, or to delete it).
      std::uint64_t step = 0;
      randombytes_buf(&step, sizeof step);
      // Dropping 24 of the 64 random bits leaves 0 to 2^40 - 1; the added 1 rules out a step of
      // zero, which would return `greatest` itself.
      step = (step >> 24) + 1;
      // A ULID is 48 bits of time followed by 80 random bits, so the low 16 bits of the high word
      // are the top of the random part.
      const std::uint64_t random_hi = g->hi() & 0xFFFF;
      const std::uint64_t lo = g->lo() + step;
      // Unsigned addition wraps, so a sum below its operand means a carry: lo 0xFFFFFFFFFFFFFFFF
      // plus step 1 gives 0 and carry 1. If the top 16 random bits are 0xFFFF too, the carry would
      // spill into the time, and `fresh` is returned instead.
      const std::uint64_t carry = lo < g->lo() ? 1 : 0;
      if (random_hi + carry <= 0xFFFF) return contracts::Ulid(g->hi() + carry, lo).str();
    }
  }
  return fresh.str();
}

namespace {

// "ada@host" becomes "ada"; without an at sign find gives npos and substr keeps the whole name.
std::string notice_name(std::string_view user) { return std::string(user.substr(0, user.find('@'))); }

// Finds the conversations through e2e_people, so the list being replaced must already be written
// when this runs, or that conversation would be judged by its old people.
E2eResult<void> write_safety_notices(E2eEngine& engine, const std::string& user) {
  auto conversations = sql::query_texts(engine, "SELECT conversation FROM e2e_people WHERE account = ?1 AND user = ?2",
                                        engine.account(), user);
  if (!conversations) return fail(conversations.error());
  const nlohmann::ordered_json notice{{"kind", "safety"}, {"user", user}};
  for (const auto& c : *conversations)
    if (auto r = write_own_notice(engine, c, notice, notice_name(user) + "'s safety number changed", NoticePlace::Now); !r)
      return fail(r.error());
  return {};
}

}  // namespace

// Returns the users whose key changed and who got a notice, not those seen for the first time.
E2eResult<std::vector<std::string>> replace_people(E2eEngine& engine, std::string_view conversation,
                                                   const std::vector<Person>& people) {
  std::vector<std::string> changed;
  // An empty list leaves the stored people as they are instead of clearing the conversation.
  if (people.empty()) return changed;
  if (auto r = sql::run(engine, "DELETE FROM e2e_people WHERE account = ?1 AND conversation = ?2", engine.account(),
                        conversation);
      !r)
    return fail(r.error());
  for (const auto& p : people) {
    if (auto r = sql::run(engine, "INSERT OR IGNORE INTO e2e_people (account, conversation, user) VALUES (?1, ?2, ?3)",
                          engine.account(), conversation, p.user);
        !r)
      return fail(r.error());
  }
  std::optional<std::string> own_identity;
  if (const auto* d = std::get_if<DeviceMember>(&engine.own_member())) own_identity = d->cert.identityPub;
  for (const auto& p : people) {
    auto stored = stored_identity_key(engine, p.user);
    if (!stored) return fail(stored.error());
    // First sight of this user: the key is taken on without a notice, as there is no earlier one
    // to differ from.
    if (!*stored) {
      if (auto r = note_identity_key(engine, p.user, p.identityPub); !r) return fail(r.error());
      continue;
    }
    if (**stored == p.identityPub) continue;
    const std::string now = now_millis();
    // `since` restarts with the new key. first_user_of_identity orders by it, so a user who takes
    // over a key ranks behind those who held it earlier.
    if (auto r = sql::run(engine, "UPDATE e2e_identities SET identity_pub = ?1, since = ?2 WHERE account = ?3 AND user = ?4",
                          p.identityPub, now, engine.account(), p.user);
        !r)
      return fail(r.error());
    // The mark keeps its old identity_pub, so without this reset a key going from A to B and back
    // to A would bring the old mark to life again.
    if (auto r = sql::run(engine, "UPDATE e2e_verified SET verified = 0, at = ?1 WHERE account = ?2 AND user = ?3", now,
                          engine.account(), p.user);
        !r)
      return fail(r.error());
    // The new key is this device's own identity: the row is updated and the mark cleared, but no
    // notice is written and the user is not reported.
    if (own_identity && *own_identity == p.identityPub) continue;
    if (auto r = write_safety_notices(engine, p.user); !r) return fail(r.error());
    changed.push_back(p.user);
  }
  return changed;
}

// Answers false on every failure, storage errors included. `expected_member` has the form
// member_key gives, and `user`, when set, narrows the people considered to that one.
bool key_package_allowed(E2eEngine& engine, std::string_view conversation, ByteView key_package,
                         std::string_view expected_member, const std::optional<std::string>& user, bool allow_server,
                         const std::vector<std::string>& shown_users) {
  // Checked without the engine's storage: nothing of it is touched.
  auto checked = check_key_package(key_package);
  if (!checked) return false;
  if (member_key(checked->member) != expected_member) return false;
  const auto* device = std::get_if<DeviceMember>(&checked->member);
  if (!device) return allow_server;
  const std::string& identity = device->cert.identityPub;
  auto group = load_group(engine, conversation);
  if (!group) return false;
  // Another device of a person in the group: its certificate is signed by
  // that person's identity key (check_key_package verified it).
  if (group_identities(group->members()).contains(identity)) return true;
  // A group this device just founded for a conversation its user did not
  // start here takes in the people the conversation's list shows its user
  // (the server's group-state list is read by nobody); otherwise only those
  // this device's user asked for: where the user named the people, the
  // server cannot slip another one into the founding commit.
  auto asked = sql::query_text(engine, "SELECT user FROM e2e_add_requests WHERE account = ?1 AND conversation = ?2",
                               engine.account(), conversation);
  if (!asked) return false;
  // Epoch 0 is a group before its first commit. A single request on file for the conversation, for
  // whichever user, is enough to skip this branch and let the requests alone decide.
  if (group->epoch() == 0 && !asked->has_value()) {
    for (const auto& shown : shown_users) {
      if (user && *user != shown) continue;
      auto key = stored_identity_key(engine, shown);
      // A shown user whose key is missing or cannot be read is no match, and the search goes on
      // with the next.
      if (key && *key && **key == identity) return true;
    }
    return false;
  }
  // With `user` empty, ?3 is NULL and all requests of the conversation count; otherwise just that
  // user's. The join drops requests whose user has no stored key.
  auto keys = sql::query_texts(engine,
                               "SELECT i.identity_pub FROM e2e_add_requests q JOIN e2e_identities i ON "
                               "i.account = q.account AND i.user = q.user WHERE q.account = ?1 AND "
                               "q.conversation = ?2 AND (?3 IS NULL OR q.user = ?3)",
                               engine.account(), conversation, user);
  if (!keys) return false;
  return std::find(keys->begin(), keys->end(), identity) != keys->end();
}

// Malformed entries are skipped and a missing list gives an empty result; order and duplicates
// stay as in the answer.
std::vector<std::string> people_of_message(const nlohmann::json& answer) {
  std::vector<std::string> out;
  if (!answer.is_object()) return out;
  auto it = answer.find("people");
  if (it == answer.end() || !it->is_array()) return out;
  for (const auto& p : *it) {
    if (!p.is_object()) continue;
    auto u = p.find("user");
    if (u != p.end() && u->is_string()) out.push_back(u->get<std::string>());
  }
  return out;
}

}  // namespace tarnelo::e2e
