#include "e2e/membership.hpp"
#include "e2e/mentions.hpp"
#include "e2e/records.hpp"
#include "e2e/roster.hpp"

#include "sql.hpp"

#include "base/codec.hpp"
#include "base/log.hpp"
#include "base/path_segment.hpp"

#include <mls/codec.hpp>
#include <mls/messages.hpp>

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
E2eResult<RecordStep> apply_and_save(E2eEngine& e, std::string_view conversation, const nlohmann::json& record) {
  auto step = apply_record(e, conversation, record);
  if (!step) return fail(step.error());
  e.hit("record applied");
  if (auto r = save_e2e_snapshot(e); !r) return fail(r.error());
  e.hit("snapshot saved");
  if (auto seq = json_string_field(record, "seq")) {
    if (auto r = advance_cursor(e, conversation, *seq); !r) return fail(r.error());
  }
  return *step;
}

// The conversation as its list shows it, asked for once per run and only
// when a join or a founding needs it.
class Shown {
 public:
  Shown(MlsServer& server, std::string_view vault, std::string_view conversation)
      : server_(server), vault_(vault), conversation_(conversation) {}
  E2eResult<const std::optional<ShownConversation>*> get() {
    if (!read_) {
      auto shown = shown_conversation(server_, vault_, conversation_);
      if (!shown) return fail(shown.error());
      value_ = std::move(*shown);
      read_ = true;
    }
    return &value_;
  }

 private:
  MlsServer& server_;
  std::string vault_, conversation_;
  bool read_ = false;
  std::optional<ShownConversation> value_;
};

// The device could not follow the group: what it held of the group goes
// (held records included, all of epochs it cannot reach), the conversation
// says so, and the device publishes fresh key packages, so that the server
// lists it to be added again and a member's device replaces its stale leaf.
// A failed upload is logged; the next top-up publishes again.
E2eResult<void> fall_behind(E2eEngine& e, MlsServer& server, std::string_view conversation) {
  if (auto r = write_behind_notice(e, conversation); !r) return r;
  if (auto r = forget_group(e, conversation); !r) return r;
  if (auto r = sql::run(e, "DELETE FROM e2e_held WHERE account = ?1 AND conversation = ?2", e.account(), conversation); !r)
    return r;
  auto made = new_key_packages(e);
  if (!made) return fail(made.error());
  if (auto r = save_e2e_snapshot(e); !r) return r;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& kp : *made) list.push_back(b64(kp));
  if (auto up = server.call("POST", "/devices/me/key-packages", nlohmann::json{{"keyPackages", list}}); !up)
    log::warn("tarnelo_lib::mls", "key packages not uploaded",
              {{"conversation", std::string(conversation)}, {"error", up.error().display()}});
  return {};
}

// A listed device that is in the group already is put back in only from a
// key package its leaf there did not come from: one it made when it started
// over. A server that hands out again the key package the device joined with
// would otherwise have members swap its leaf for one whose keys it may no
// longer hold, and the device would be out without a word.
bool started_over(const std::vector<platform::mls::MemberInfo>& members, ByteView tree_bytes, const std::string& key,
                  const platform::mls::KeyPackage& offered) {
  platform::mls::RatchetTree tree;
  try {
    tree = platform::mls::decode_or_throw<platform::mls::RatchetTree>(tree_bytes, "ratchet tree");
  } catch (const std::exception&) {
    return false;
  }
  for (const auto& m : members) {
    auto who = member_from_credential(m.credential, m.signature_key);
    if (!who || member_key(*who) != key) continue;
    const std::size_t node = 2 * std::size_t(m.leaf);
    if (node >= tree.size() || !tree[node]) return false;
    const auto* leaf = std::get_if<platform::mls::LeafNode>(&tree[node]->value);
    if (!leaf) return false;
    if (leaf->encryption_key == offered.leaf_node.encryption_key || leaf->signature == offered.leaf_node.signature ||
        leaf->encryption_key == offered.init_key)
      return false;
  }
  return true;
}

enum class Entry { Ready, Waiting, Removed, Retry };

// Step 4: makes sure this device has the group. Retry: another device
// created it first; the caller starts a new pass. A device removed from the
// group stays Removed until a Welcome adds it back. A Welcome is joined only
// when everyone in its group is this device's user or a person the
// conversation shows them; one that is not is told in the conversation.
E2eResult<Entry> enter_group(E2eEngine& e, MlsServer& server, Shown& shown, const std::string& base,
                             std::string_view conversation, const nlohmann::json& answer, int pass,
                             SyncDetail* detail) {
  if (load_group(e, conversation)) return Entry::Ready;
  const Entry outside = removed_epoch(e, conversation) ? Entry::Removed : Entry::Waiting;
  const nlohmann::json* welcome = member(answer, "welcome");
  if (welcome && !welcome->is_null()) {
    const auto data = json_string_field(*welcome, "data").value_or("");
    auto bytes = decode_base64url(data);
    if (!bytes) return fail(bytes.error());
    auto people = shown.get();
    if (!people) return fail(people.error());
    // Who the group holds once the stream's commits are in, against whom
    // the user is shown: a person a later commit took out is no stranger.
    auto after = members_after_stream(e, server, base, *bytes);
    if (!after) return fail(after.error());
    if (*after) {
      auto strangers = unshown_members(e, **after, **people);
      if (!strangers) return fail(strangers.error());
      if (!strangers->empty()) {
        const bool listed = (*people)->has_value();
        if (auto r = write_refused_notice(e, conversation, *bytes, *strangers, listed); !r) return fail(r.error());
        if (detail) detail->not_joined = listed ? kStrangerRefusal : kUnlistedRefusal;
        return outside;
      }
    }
    auto joined = join_group(e, conversation, *bytes);
    // A Welcome this device cannot open (its key package went with a state
    // it no longer has) is no way in.
    if (!joined) return outside;
    e.hit("joined");
    // The cursor goes before the joined state is saved: a crash in between
    // joins again and still reads the stream from its start.
    if (auto r = sql::run(e, "DELETE FROM e2e_cursors WHERE account = ?1 AND conversation = ?2", e.account(),
                          conversation);
        !r)
      return fail(r.error());
    if (auto r = hold_join_notices(e, conversation); !r) return fail(r.error());
    if (auto r = settle_founding_requests(e, conversation, false); !r) return fail(r.error());
    if (auto r = save_e2e_snapshot(e); !r) return fail(r.error());
    return Entry::Ready;
  }
  if (outside == Entry::Removed) return outside;
  if (flag(answer, "group")) return outside;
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
  if (auto r = settle_founding_requests(e, conversation, true); !r) return fail(r.error());
  if (auto r = save_e2e_snapshot(e); !r) return fail(r.error());
  return Entry::Ready;
}

// Steps 6–8. Ends early when a record leaves the device out of the group
// (Removed) or behind it (Behind).
E2eResult<RecordStep> read_stream(E2eEngine& e, MlsServer& server, const std::string& base,
                                  std::string_view conversation) {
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
        if (*go_on != RecordStep::GoOn) return *go_on;
      }
    }
    if (!more || count == 0) {
      // The stream did not show the commit that brought this device in.
      if (auto r = write_pending_join_notices(e, conversation); !r) return fail(r.error());
      return stream_end_step(e, conversation);
    }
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
  // A notice this device wrote itself stays: the server's cut-off of the
  // history is no way to take back who came and went.
  return sql::run(e,
                  std::string("DELETE FROM e2e_messages WHERE account = ?1 AND conversation = ?2 AND id <= ?3 AND ") +
                      sql::kNotOwnNotice,
                  e.account(), conversation, since);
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
                                         bool records, const ShownConversation* shown) {
  std::vector<Bytes> out;
  if (!entries.is_array()) return out;
  const std::vector<std::string> no_one;
  const std::vector<std::string>& shown_users = shown ? shown->users : no_one;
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
    if (key_package_allowed(e, conversation, *bytes, *who, json_string_field(entry, "user"), records, shown_users)) {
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
                                                 std::string_view conversation, bool apply_membership,
                                                 SyncDetail* detail) {
  const std::string base = conversation_base(vault, conversation);
  Shown shown(server, vault, conversation);
  int pass = 0;
  while (true) {
    ++pass;
    auto answer = server.call("GET", base + "/mls", std::nullopt);
    if (!answer) return fail(answer.error());
    if (auto r = replace_people(e, conversation, people_of_answer(*answer)); !r) return fail(r.error());
    auto entry = enter_group(e, server, shown, base, conversation, *answer, pass, detail);
    if (!entry) return fail(entry.error());
    if (*entry == Entry::Waiting) return SyncOutcome::Waiting;
    if (*entry == Entry::Removed) return SyncOutcome::Removed;
    if (*entry == Entry::Retry) continue;
    if (auto since = json_string_field(*answer, "since")) {
      if (auto r = trim_conversation(e, conversation, *since); !r) return fail(r.error());
    }
    auto in_group = read_stream(e, server, base, conversation);
    if (!in_group) return fail(in_group.error());
    if (*in_group == RecordStep::Behind) {
      if (auto r = fall_behind(e, server, conversation); !r) return fail(r.error());
      return SyncOutcome::Waiting;
    }
    if (*in_group == RecordStep::Removed) {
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
    auto remove = texts_of(*again, "remove");
    auto add = texts_of(*again, "add");
    // This device never commits its own coming or going: a member that left
    // is taken out by another member's commit, and reads what it holds until
    // then.
    std::erase(add, e.own_member_key());
    std::erase(remove, e.own_member_key());
    std::vector<platform::mls::MemberInfo> before;
    Bytes tree;
    {
      auto group = load_group(e, conversation);
      if (!group) return fail(group.error());
      before = group->members();
      tree = group->ratchet_tree();
    }
    // A device listed to be added that is in the group already lost its
    // state there (it started over or fell behind): its new key package
    // takes the place of its stale leaf in the same commit.
    const auto present = group_member_keys(before);
    std::vector<std::string> replaced_keys;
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
      auto people = shown.get();
      if (!people) return fail(people.error());
      // The server member comes in only where the conversation's list says
      // the server keeps a readable copy, as the user is shown.
      const bool records = flag(*again, "records") && **people && (**people)->records;
      auto kps = server.call("POST", base + "/mls/key-packages", nlohmann::json{{"members", add}});
      if (!kps) return fail(kps.error());
      const nlohmann::json* entries = member(*kps, "keyPackages");
      auto accepted = accepted_key_packages(entries ? *entries : nlohmann::json::array(), e, conversation, records,
                                            **people ? &***people : nullptr);
      std::vector<std::string> replacing;
      std::vector<Bytes> taken_in;
      for (auto& kp : accepted) {
        auto checked = check_key_package(kp);
        if (checked && present.contains(member_key(checked->member))) {
          const std::string key = member_key(checked->member);
          if (!started_over(before, tree, key, checked->key_package)) {
            log::warn("tarnelo_lib::mls", "key package not taken",
                      {{"conversation", std::string(conversation)},
                       {"member", key},
                       {"error", "the device's leaf in the group came from this key package"}});
            continue;
          }
          replacing.push_back(key);
        }
        taken_in.push_back(std::move(kp));
      }
      accepted = std::move(taken_in);
      if (!accepted.empty()) {
        auto out = add_members(e, conversation, accepted, replacing);
        if (!out) return fail(out.error());
        auto taken = post_group_commit(e, server, base, conversation, *out);
        if (!taken) return fail(taken.error());
        changed = *taken;
        replaced_keys = std::move(replacing);
      }
    }
    if (changed) {
      auto now = load_group(e, conversation);
      if (!now) return fail(now.error());
      std::vector<platform::mls::MemberInfo> replaced;
      for (const auto& m : before)
        if (auto who = member_from_credential(m.credential, m.signature_key);
            who && std::find(replaced_keys.begin(), replaced_keys.end(), member_key(*who)) != replaced_keys.end())
          replaced.push_back(m);
      if (auto r = write_member_notices(e, conversation, before, now->members(), std::nullopt, replaced); !r)
        return fail(r.error());
    }
    if (!changed || pass > 5) return SyncOutcome::Ready;
  }
}

}  // namespace tarnelo::e2e
