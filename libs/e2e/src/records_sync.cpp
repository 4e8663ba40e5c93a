#include "e2e/membership.hpp"
#include "e2e/mentions.hpp"
#include "e2e/records.hpp"

#include "sql.hpp"

#include "base/codec.hpp"
#include "base/path_segment.hpp"

namespace tarnelo::e2e {

namespace {

std::vector<std::string> texts_of(const nlohmann::json& a, std::string_view key) {
  std::vector<std::string> out;
  if (!a.is_object()) return out;
  auto it = a.find(key);
  if (it == a.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

bool flag(const nlohmann::json& a, std::string_view key) {
  if (!a.is_object()) return false;
  auto it = a.find(key);
  return it != a.end() && it->is_boolean() && it->get<bool>();
}

const nlohmann::json* member(const nlohmann::json& a, std::string_view key) {
  if (!a.is_object()) return nullptr;
  auto it = a.find(key);
  return it == a.end() ? nullptr : &*it;
}

std::string b64(ByteView b) { return base::base64url_encode(b); }

// Upserts the cursor; it only ever grows (text order).
E2eResult<void> advance_cursor(E2eEngine& e, std::string_view conversation, const std::string& seq) {
  return sql::run(e,
                  "INSERT INTO e2e_cursors (account, conversation, seq) VALUES (?1, ?2, ?3) "
                  "ON CONFLICT(account, conversation) DO UPDATE SET seq = MAX(e2e_cursors.seq, excluded.seq)",
                  e.account(), conversation, seq);
}

// One record of a page: applied, then the snapshot saved, then the cursor
// moved (snapshot first: see the header).
E2eResult<bool> apply_and_save(E2eEngine& e, std::string_view conversation, const nlohmann::json& record) {
  auto go_on = apply_record(e, conversation, record);
  if (!go_on) return fail(go_on.error());
  e.hit("record applied");
  if (auto r = save_e2e_snapshot(e); !r) return fail(r.error());
  e.hit("snapshot saved");
  if (auto seq = json_string_field(record, "seq")) {
    if (auto r = advance_cursor(e, conversation, *seq); !r) return fail(r.error());
  }
  return *go_on;
}

enum class Entry { Ready, Waiting, Removed, Retry };

// Step 4: makes sure this device has the group. Retry: another device
// created it first; the caller starts a new pass. A device removed from the
// group stays Removed until a Welcome adds it back.
E2eResult<Entry> enter_group(E2eEngine& e, MlsServer& server, const std::string& base, std::string_view conversation,
                             const nlohmann::json& answer, int pass) {
  if (load_group(e, conversation)) return Entry::Ready;
  const Entry outside = removed_epoch(e, conversation) ? Entry::Removed : Entry::Waiting;
  const nlohmann::json* welcome = member(answer, "welcome");
  if (welcome && !welcome->is_null()) {
    const auto data = json_string_field(*welcome, "data").value_or("");
    auto bytes = decode_base64url(data);
    if (!bytes) return fail(bytes.error());
    if (!join_group(e, conversation, *bytes)) return outside;
    e.hit("joined");
    // The cursor goes before the joined state is saved: a crash in between
    // joins again and still reads the stream from its start.
    if (auto r = sql::run(e, "DELETE FROM e2e_cursors WHERE account = ?1 AND conversation = ?2", e.account(),
                          conversation);
        !r)
      return fail(r.error());
    if (auto r = save_e2e_snapshot(e); !r) return fail(r.error());
    return Entry::Ready;
  }
  if (outside == Entry::Removed || flag(answer, "group")) return outside;
  auto made = create_group(e, conversation);
  if (!made) return fail(made.error());
  auto posted = server.call("POST", base + "/mls",
                            nlohmann::json{{"kind", "create"},
                                           {"groupInfo", b64(made->groupInfo)},
                                           {"ratchetTree", b64(made->ratchetTree)}});
  if (!posted) {
    if (auto f = forget_group(e, conversation); !f) return fail(f.error());
    if (posted.error().kind == E2eKind::Conflict && pass < 3) return Entry::Retry;
    return fail(posted.error());
  }
  if (auto r = save_e2e_snapshot(e); !r) return fail(r.error());
  return Entry::Ready;
}

// Steps 6–8. Ends with Removed when a record says stop.
E2eResult<bool> read_stream(E2eEngine& e, MlsServer& server, const std::string& base, std::string_view conversation) {
  while (true) {
    auto cursor = read_cursor(e, conversation);
    if (!cursor) return fail(cursor.error());
    std::string path = base + "/stream";
    if (*cursor) path += "?after=" + base::percent_encode_component(**cursor);
    auto page = server.call("GET", path, std::nullopt);
    if (!page) return fail(page.error());
    // An answer that is no page says nothing about where the stream ends:
    // taken for an empty one, it showed a conversation as read to its end.
    if (!page->is_object()) return fail(E2eError::transport("the server's record page is not a JSON object"));
    const nlohmann::json* items = member(*page, "items");
    const bool more = flag(*page, "more");
    std::size_t count = 0;
    if (items && items->is_array()) {
      for (const auto& record : *items) {
        ++count;
        // The record's rows, the snapshot and the cursor reach the disk in
        // one commit: one fsync per record instead of one per statement.
        auto tx = platform::sqlite::Transaction::begin(e.db());
        if (!tx) return fail(storage_error(tx.error()));
        auto go_on = apply_and_save(e, conversation, record);
        // What a failing record wrote before its failure is kept, as it
        // would be statement by statement; only a crash takes the whole
        // record back, and the unsaved MLS state with it.
        auto committed = tx->commit();
        if (!go_on || !committed) {
          if (!committed) tx->rollback();
          // Memory may have used up this record's key while the disk did
          // not keep the result: back to the saved state, so the record
          // opens when it comes again. Should that read fail too, saves
          // stay refused until it succeeds.
          (void)restore_saved_snapshot(e);
          if (!go_on) return fail(go_on.error());
          return fail(storage_error(committed.error()));
        }
        if (!*go_on) return false;
      }
    }
    if (!more || count == 0) return true;
    auto after = read_cursor(e, conversation);
    if (!after) return fail(after.error());
    // A page that says more but does not move the cursor would be fetched
    // again for ever.
    if (*after == *cursor)
      return fail(E2eError::invalid("the record stream did not move past " + cursor->value_or("")));
  }
}

}  // namespace

std::string conversation_base(std::string_view vault, std::string_view conversation) {
  return "/vaults/" + base::path_segment(vault) + "/messages/conversations/" +
         base::path_segment(conversation);
}

E2eResult<std::optional<std::string>> read_cursor(E2eEngine& e, std::string_view conversation) {
  return sql::query_text(e, "SELECT seq FROM e2e_cursors WHERE account = ?1 AND conversation = ?2", e.account(),
                         conversation);
}

E2eResult<void> trim_conversation(E2eEngine& e, std::string_view conversation, std::string_view since) {
  if (auto r = sql::run(e, "DELETE FROM e2e_versions WHERE account = ?1 AND conversation = ?2 AND message <= ?3",
                        e.account(), conversation, since);
      !r)
    return r;
  return sql::run(e, "DELETE FROM e2e_messages WHERE account = ?1 AND conversation = ?2 AND id <= ?3", e.account(),
                  conversation, since);
}

std::vector<Person> people_of_answer(const nlohmann::json& answer) {
  std::vector<Person> out;
  const nlohmann::json* people = member(answer, "people");
  if (!people || !people->is_array()) return out;
  for (const auto& p : *people) {
    auto user = json_string_field(p, "user");
    auto key = json_string_field(p, "identityPub");
    if (user && key) out.push_back({std::move(*user), std::move(*key)});
  }
  return out;
}

std::vector<Bytes> accepted_key_packages(const nlohmann::json& entries, E2eEngine& e, std::string_view conversation,
                                         bool records) {
  std::vector<Bytes> out;
  if (!entries.is_array()) return out;
  std::set<std::string> members;
  for (const auto& entry : entries) {
    auto text = json_string_field(entry, "keyPackage");
    if (!text) continue;
    auto bytes = decode_base64url(*text);
    if (!bytes) continue;
    auto who = json_string_field(entry, "member");
    if (!who) continue;
    // One key package per member: a second would fail the whole commit.
    if (members.contains(*who)) continue;
    if (key_package_allowed(e, conversation, *bytes, *who, json_string_field(entry, "user"), records)) {
      members.insert(*who);
      out.push_back(std::move(*bytes));
    }
  }
  return out;
}

E2eResult<bool> post_group_commit(E2eEngine& e, MlsServer& server, const std::string& base,
                                  std::string_view conversation, const CommitOutput& commit) {
  // The pending commit is saved before it leaves: if the answer is lost, the
  // stream brings the commit back and it merges as our own.
  if (auto r = save_e2e_snapshot(e); !r) return fail(r.error());
  nlohmann::json body{{"kind", "commit"}, {"commit", b64(commit.commit)}, {"welcome", nullptr}};
  if (commit.welcome) body["welcome"] = b64(*commit.welcome);
  auto posted = server.call("POST", base + "/mls", body);
  if (posted) {
    e.hit("commit posted");
    if (auto r = merge_pending_commit(e, conversation); !r) return fail(r.error());
    if (auto r = save_e2e_snapshot(e); !r) return fail(r.error());
    return true;
  }
  // Only a conflict proves the server did not take it.
  if (posted.error().kind != E2eKind::Conflict) return fail(posted.error());
  if (auto r = discard_pending_commit(e, conversation); !r) return fail(r.error());
  if (auto r = save_e2e_snapshot(e); !r) return fail(r.error());
  e.set_raced(true);
  return false;
}

E2eResult<SyncOutcome> sync_conversation_records(E2eEngine& e, MlsServer& server, std::string_view vault,
                                                 std::string_view conversation, bool apply_membership) {
  const std::string base = conversation_base(vault, conversation);
  int pass = 0;
  while (true) {
    ++pass;
    auto answer = server.call("GET", base + "/mls", std::nullopt);
    if (!answer) return fail(answer.error());
    if (auto r = replace_people(e, conversation, people_of_answer(*answer)); !r) return fail(r.error());
    auto entry = enter_group(e, server, base, conversation, *answer, pass);
    if (!entry) return fail(entry.error());
    if (*entry == Entry::Waiting) return SyncOutcome::Waiting;
    if (*entry == Entry::Removed) return SyncOutcome::Removed;
    if (*entry == Entry::Retry) continue;
    if (auto since = json_string_field(*answer, "since")) {
      if (auto r = trim_conversation(e, conversation, *since); !r) return fail(r.error());
    }
    auto in_group = read_stream(e, server, base, conversation);
    if (!in_group) return fail(in_group.error());
    if (!*in_group) {
      // Removed and added back while this device was away: the Welcome of
      // the add was in this answer already, and the next pass joins from it.
      const nlohmann::json* welcome = member(*answer, "welcome");
      if (welcome && !welcome->is_null() && pass <= 5) continue;
      return SyncOutcome::Removed;
    }
    if (!apply_membership) return SyncOutcome::Ready;

    auto again = server.call("GET", base + "/mls", std::nullopt);
    if (!again) return fail(again.error());
    if (auto r = replace_people(e, conversation, people_of_answer(*again)); !r) return fail(r.error());
    const bool records = flag(*again, "records");
    auto remove = texts_of(*again, "remove");
    auto add = texts_of(*again, "add");
    // This device never commits its own coming or going: a member that left
    // is taken out by another member's commit, and reads what it holds until
    // then.
    std::erase(add, e.own_member_key());
    std::erase(remove, e.own_member_key());
    std::vector<platform::mls::MemberInfo> before;
    {
      auto group = load_group(e, conversation);
      if (!group) return fail(group.error());
      before = group->members();
    }
    // A member already in the group cannot be added again: asking for it
    // failed every run for as long as the server listed it.
    const auto present = group_member_keys(before);
    std::erase_if(add, [&](const std::string& k) { return present.contains(k); });
    bool changed = false;
    if (!remove.empty()) {
      auto out = remove_members(e, conversation, remove);
      if (!out) return fail(out.error());
      auto taken = post_group_commit(e, server, base, conversation, *out);
      if (!taken) return fail(taken.error());
      changed = *taken;
    } else if (add.empty()) {
      return SyncOutcome::Ready;
    } else {
      auto kps = server.call("POST", base + "/mls/key-packages", nlohmann::json{{"members", add}});
      if (!kps) return fail(kps.error());
      const nlohmann::json* entries = member(*kps, "keyPackages");
      auto accepted = accepted_key_packages(entries ? *entries : nlohmann::json::array(), e, conversation, records);
      if (!accepted.empty()) {
        auto out = add_members(e, conversation, accepted);
        if (!out) return fail(out.error());
        auto taken = post_group_commit(e, server, base, conversation, *out);
        if (!taken) return fail(taken.error());
        changed = *taken;
      }
    }
    if (changed) {
      auto now = load_group(e, conversation);
      if (!now) return fail(now.error());
      if (auto r = write_member_notices(e, conversation, before, now->members(), std::nullopt); !r)
        return fail(r.error());
    }
    if (!changed || pass > 5) return SyncOutcome::Ready;
  }
}

}  // namespace tarnelo::e2e
