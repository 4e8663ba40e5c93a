#include "e2e/membership.hpp"
#include "e2e/mentions.hpp"
#include "e2e/records.hpp"

#include "sql.hpp"

#include "base/codec.hpp"
#include "base/log.hpp"

#include <mls/messages.hpp>

namespace tarnelo::e2e {

namespace {

std::string text_of(const nlohmann::json& r, std::string_view key) { return json_string_field(r, key).value_or(""); }

// Sent by this device: its device key named, or (server member) none on both sides.
bool from_this_device(const E2eEngine& engine, const nlohmann::json& r) {
  const auto sender_key = json_string_field(r, "senderDeviceKey");
  const auto own = engine.own_device_key();
  if (!own) return !sender_key;
  return sender_key && *sender_key == *own;
}

std::vector<std::string> mentions_of(const nlohmann::json& r) {
  std::vector<std::string> out;
  auto it = r.find("mentions");
  if (it == r.end() || !it->is_array()) return out;
  for (const auto& m : *it) {
    if (!m.is_string()) return {};
    out.push_back(m.get<std::string>());
  }
  return out;
}

// Whether the record's named sender is the user the certificate's identity
// key proves. The server names the sender; only a key first seen for that
// user, and for nobody else, ties the name to the certificate. A first
// sight records the certificate's key, and only when the record's senderKey
// agrees with it: a key the certificate disproves is never stored.
E2eResult<bool> sender_proven(E2eEngine& engine, std::string_view sender, const std::optional<std::string>& sender_key,
                              const std::string& identity) {
  auto other = sql::query_text(engine,
                               "SELECT user FROM e2e_identities WHERE account = ?1 AND identity_pub = ?2 AND user <> ?3",
                               engine.account(), identity, sender);
  if (!other) return fail(other.error());
  if (*other) return false;
  auto first_seen = note_identity_key(engine, sender, sender_key == identity ? sender_key : std::nullopt);
  if (!first_seen) return fail(first_seen.error());
  return *first_seen && **first_seen == identity;
}

// This device's own message, its answer lost: the body kept before the POST,
// found by the record's ciphertext. The server names the sender: the body
// is this device's text only under a user whose identity key is this
// device's own.
E2eResult<std::optional<Body>> own_outgoing(E2eEngine& engine, std::string_view conversation, const nlohmann::json& r) {
  const auto* device = std::get_if<DeviceMember>(&engine.own_member());
  auto data = json_string_field(r, "data");
  auto sender = json_string_field(r, "sender");
  if (!device || !data || !sender) return std::optional<Body>();
  auto bytes = decode_base64url(*data);
  if (!bytes) return std::optional<Body>();
  auto kept = take_outgoing(engine, conversation, *bytes);
  if (!kept) return fail(kept.error());
  if (!*kept) return std::optional<Body>();
  auto proven = sender_proven(engine, *sender, json_string_field(r, "senderKey"), device->cert.identityPub);
  if (!proven || !*proven) return std::optional<Body>();
  return std::optional<Body>(std::move((*kept)->body));
}

}  // namespace

namespace {

// A checked body, or why there is none: `later_epoch` when the message is of
// an epoch this member has not reached yet (its commit is still to come).
struct OpenedRecord {
  std::optional<Body> body;
  bool later_epoch = false;
};

OpenedRecord open_record_checked(E2eEngine& engine, std::string_view conversation, const nlohmann::json& r) {
  OpenedRecord out;
  auto data = json_string_field(r, "data");
  if (!data) return out;
  auto bytes = decode_base64url(*data);
  if (!bytes) return out;
  // Commits come only through commit records.
  auto app = process_application_message(engine, conversation, *bytes);
  if (!app) {
    out.later_epoch = app.error().kind == E2eKind::StaleEpoch;
    return out;
  }
  const auto* device = std::get_if<DeviceMember>(&app->sender);
  if (!device) return out;
  auto sender = json_string_field(r, "sender");
  if (!sender) return out;
  auto device_key = json_string_field(r, "senderDeviceKey");
  if (!device_key || *device_key != device->cert.devicePub) return out;
  auto proven = sender_proven(engine, *sender, json_string_field(r, "senderKey"), device->cert.identityPub);
  if (!proven || !*proven) return out;
  auto body = parse_body(app->plaintext);
  if (!body || !check_message_rule(*body)) return out;
  out.body = std::move(*body);
  return out;
}

// A message of an epoch still to come is held with its record until a later
// commit lets it open; so is a commit of a later epoch. Bounded: a server can
// send any number of them.
constexpr std::int64_t kMaxHeldPerConversation = 1000;
constexpr std::size_t kMaxHeldRecordBytes = 128 * 1024;
// A commit carries the path of a large group's tree.
constexpr std::size_t kMaxHeldCommitBytes = 4 * 1024 * 1024;
constexpr std::int64_t kMaxHeldBytesPerConversation = 16 * 1024 * 1024;

// The keys of held rows: a message's own id, and for edits, commits and
// commits held in doubt a prefix no ULID starts with.
constexpr std::string_view kHeldCommit = "commit/";
constexpr std::string_view kHeldDoubt = "doubt/";
constexpr std::string_view kJoinedAt = "joined/";
// One mark: since the last commit merged, the stream passed over a commit of
// an epoch gone by that is not this device's own read back. A damaged commit
// may read so, and a message of a later epoch is then no junk of its own.
constexpr std::string_view kPassedOver = "passed/";
// One mark: since the last commit held in doubt, a member's message of this
// device's epoch opened, so the group did not go on with that commit.
constexpr std::string_view kSpokenSince = "spoken/";
bool is_mark(std::string_view id) {
  return id.starts_with(kJoinedAt) || id.starts_with(kPassedOver) || id.starts_with(kSpokenSince);
}

E2eResult<void> hold_record(E2eEngine& engine, std::string_view conversation, std::string_view id,
                            const nlohmann::json& r, std::size_t limit = kMaxHeldRecordBytes) {
  const std::string text = r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > limit) return {};
  auto held = sql::query_text(engine, "SELECT COUNT(*) FROM e2e_held WHERE account = ?1 AND conversation = ?2",
                              engine.account(), conversation);
  if (!held) return fail(held.error());
  if (*held && std::stoll(**held) >= kMaxHeldPerConversation) return {};
  auto bytes = sql::query_text(engine,
                               "SELECT COALESCE(SUM(LENGTH(record)), 0) FROM e2e_held WHERE account = ?1 AND "
                               "conversation = ?2",
                               engine.account(), conversation);
  if (!bytes) return fail(bytes.error());
  if (*bytes && std::stoll(**bytes) + std::int64_t(text.size()) > kMaxHeldBytesPerConversation) return {};
  return sql::run(engine,
                  "INSERT OR REPLACE INTO e2e_held (account, conversation, id, seq, record) VALUES (?1, ?2, ?3, ?4, ?5)",
                  engine.account(), conversation, id, text_of(r, "seq"), text);
}

E2eResult<void> drop_held(E2eEngine& engine, std::string_view conversation, std::string_view id) {
  return sql::run(engine, "DELETE FROM e2e_held WHERE account = ?1 AND conversation = ?2 AND id = ?3",
                  engine.account(), conversation, id);
}

// The key an edit is held under: its message's id is taken by the message
// itself, held or not.
std::string held_edit_key(std::string_view id, std::string_view seq) {
  return std::string(id) + "/edit/" + std::string(seq);
}

// A commit record's place: its seq, else what it carries.
std::string held_commit_key(std::string_view prefix, const nlohmann::json& r, ByteView data) {
  const std::string seq = text_of(r, "seq");
  return std::string(prefix) + (seq.empty() ? base::to_hex(std::span<const std::uint8_t>(data.data(), std::min<std::size_t>(data.size(), 32))) : seq);
}

// The group and epoch a group message names, read from its framing alone;
// none for bytes that are no group message (or, with `commit_only`, no
// commit).
struct CommitHeader {
  Bytes group;
  std::uint64_t epoch = 0;
  // The member leaf a plain-framed message names as its sender (unchecked).
  std::optional<std::uint32_t> sender_leaf;
};
std::optional<CommitHeader> message_header(ByteView bytes, bool commit_only) {
  try {
    auto msg = platform::mls::decode_message(bytes);
    if (const auto* pub = std::get_if<platform::mls::PublicMessage>(&msg.body)) {
      if (commit_only && pub->content.content_type() != platform::mls::ContentType::commit) return std::nullopt;
      std::optional<std::uint32_t> leaf;
      if (pub->content.sender.sender_type == platform::mls::SenderType::member) leaf = pub->content.sender.index;
      return CommitHeader{pub->content.group_id, pub->content.epoch, leaf};
    }
    if (const auto* priv = std::get_if<platform::mls::PrivateMessage>(&msg.body)) {
      if (commit_only && priv->content_type != platform::mls::ContentType::commit) return std::nullopt;
      return CommitHeader{priv->group_id, priv->epoch, std::nullopt};
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}
std::optional<CommitHeader> commit_header(ByteView bytes) { return message_header(bytes, true); }

bool of_group(const CommitHeader& header, std::string_view conversation) {
  return header.group == Bytes(conversation.begin(), conversation.end());
}

// A device that joined reads the stream from its start: until the commit
// that brought it in, what it reads is history (its join mark is still held).
E2eResult<bool> reading_history(E2eEngine& engine, std::string_view conversation) {
  auto row = sql::query_text(engine,
                             "SELECT id FROM e2e_held WHERE account = ?1 AND conversation = ?2 AND "
                             "substr(id, 1, 7) = 'joined/' LIMIT 1",
                             engine.account(), conversation);
  if (!row) return fail(row.error());
  return row->has_value();
}

E2eResult<bool> any_held(E2eEngine& engine, std::string_view conversation, bool doubt) {
  auto row = sql::query_text(engine,
                             doubt ? "SELECT id FROM e2e_held WHERE account = ?1 AND conversation = ?2 AND "
                                     "substr(id, 1, 6) = 'doubt/' LIMIT 1"
                                   : "SELECT id FROM e2e_held WHERE account = ?1 AND conversation = ?2 AND "
                                     "substr(id, 1, 6) <> 'doubt/' AND "
                                     "substr(id, 1, 7) NOT IN ('joined/', 'passed/', 'spoken/') LIMIT 1",
                             engine.account(), conversation);
  if (!row) return fail(row.error());
  return row->has_value();
}

// A commit of this epoch that did not check out, while a record of a later
// epoch waits: the group went on without this device.
E2eResult<RecordStep> step_now(E2eEngine& engine, std::string_view conversation) {
  auto doubt = any_held(engine, conversation, true);
  if (!doubt) return fail(doubt.error());
  if (!*doubt) return RecordStep::GoOn;
  auto later = any_held(engine, conversation, false);
  if (!later) return fail(later.error());
  return *later ? RecordStep::Behind : RecordStep::GoOn;
}

// An opened edit applies when it edits this message and comes from the
// message's stored sender (only they may edit it).
E2eResult<void> apply_edit_body(E2eEngine& engine, std::string_view conversation, const nlohmann::json& r,
                                const std::optional<Body>& body) {
  const std::string id = text_of(r, "id");
  auto sender = sql::query_text(engine, "SELECT sender FROM e2e_messages WHERE account = ?1 AND conversation = ?2 AND id = ?3",
                                engine.account(), conversation, id);
  if (!sender) return fail(sender.error());
  if (body && body->edits == id && *sender && **sender == text_of(r, "sender"))
    return save_edit_version(engine, conversation, id, text_of(r, "seq"), text_of(r, "at"), *body);
  return {};
}

struct Held {
  std::string id, record;
};

E2eResult<std::vector<Held>> held_rows(E2eEngine& engine, std::string_view conversation) {
  std::vector<Held> held;
  auto st = sql::prepare(engine,
                         "SELECT id, record FROM e2e_held WHERE account = ?1 AND conversation = ?2 ORDER BY seq, id",
                         engine.account(), conversation);
  if (!st) return fail(st.error());
  while (true) {
    auto row = (*st)->step();
    if (!row) {
      (*st)->reset();
      return fail(storage_error(row.error()));
    }
    if (!*row) break;
    held.push_back({(*st)->text(0), (*st)->text(1)});
  }
  (*st)->reset();
  return held;
}

E2eResult<RecordStep> apply_commit(E2eEngine& engine, std::string_view conversation, const nlohmann::json& r);

}  // namespace

E2eResult<void> hold_join_notices(E2eEngine& engine, std::string_view conversation) {
  auto group = load_group(engine, conversation);
  if (!group) return fail(group.error());
  return sql::run(engine,
                  "INSERT OR REPLACE INTO e2e_held (account, conversation, id, seq, record) VALUES (?1, ?2, ?3, '', '{}')",
                  engine.account(), conversation, std::string(kJoinedAt) + std::to_string(group->epoch()));
}

E2eResult<void> write_pending_join_notices(E2eEngine& engine, std::string_view conversation) {
  auto pending = sql::query_text(engine,
                                 "SELECT id FROM e2e_held WHERE account = ?1 AND conversation = ?2 AND "
                                 "substr(id, 1, 7) = 'joined/' LIMIT 1",
                                 engine.account(), conversation);
  if (!pending) return fail(pending.error());
  if (!*pending) return {};
  if (auto d = drop_held(engine, conversation, **pending); !d) return d;
  auto group = load_group(engine, conversation);
  if (!group) return fail(group.error());
  return write_join_notices(engine, conversation, group->members());
}

namespace {

// After a merged commit: held commits first, in stream order, as long as one
// of them merges (each may let the next one in); then every held message.
// One that opens fills its unreadable row; one still of a later epoch stays
// held; any other is given up (its epoch came and it still does not open).
E2eResult<RecordStep> retry_held_records(E2eEngine& engine, std::string_view conversation) {
  for (bool merged = true; merged;) {
    merged = false;
    auto held = held_rows(engine, conversation);
    if (!held) return fail(held.error());
    auto group = load_group(engine, conversation);
    if (!group) return group.error().kind == E2eKind::NotMember ? E2eResult<RecordStep>(RecordStep::Removed)
                                                                : fail(group.error());
    const std::uint64_t before = group->epoch();
    for (const auto& h : *held) {
      if (!h.id.starts_with(kHeldCommit)) continue;
      const auto r = nlohmann::json::parse(h.record, nullptr, false);
      auto bytes = decode_base64url(text_of(r, "data"));
      auto header = bytes ? commit_header(*bytes) : std::nullopt;
      if (!header || header->epoch > before) {
        if (!header) {
          if (auto d = drop_held(engine, conversation, h.id); !d) return fail(d.error());
        }
        continue;
      }
      if (auto d = drop_held(engine, conversation, h.id); !d) return fail(d.error());
      auto step = apply_commit(engine, conversation, r);
      if (!step) return step;
      if (*step != RecordStep::GoOn) return step;
      auto after = load_group(engine, conversation);
      if (!after) return after.error().kind == E2eKind::NotMember ? E2eResult<RecordStep>(RecordStep::Removed)
                                                                  : fail(after.error());
      if (after->epoch() > before) {
        merged = true;
        break;
      }
    }
  }
  auto held = held_rows(engine, conversation);
  if (!held) return fail(held.error());
  for (const auto& h : *held) {
    if (h.id.starts_with(kHeldCommit) || h.id.starts_with(kHeldDoubt) || is_mark(h.id)) continue;
    const auto edit = nlohmann::json::parse(h.record, nullptr, false);
    if (edit.is_object() && text_of(edit, "kind") == "edit") {
      auto opened = open_record_checked(engine, conversation, edit);
      if (!opened.body && opened.later_epoch) continue;
      if (auto a = apply_edit_body(engine, conversation, edit, opened.body); !a) return fail(a.error());
      if (auto d = drop_held(engine, conversation, h.id); !d) return fail(d.error());
      continue;
    }
    auto unreadable = sql::query_text(engine,
                                      "SELECT unreadable FROM e2e_messages WHERE account = ?1 AND conversation = ?2 "
                                      "AND id = ?3",
                                      engine.account(), conversation, h.id);
    if (!unreadable) return fail(unreadable.error());
    const auto r = nlohmann::json::parse(h.record, nullptr, false);
    // Gone (trimmed) or readable by now (a hand-over filled it): nothing to do.
    if (!*unreadable || **unreadable != "1" || !r.is_object()) {
      if (auto d = drop_held(engine, conversation, h.id); !d) return fail(d.error());
      continue;
    }
    auto opened = open_record_checked(engine, conversation, r);
    if (opened.body && !opened.body->edits) {
      if (auto st = store_message(engine, conversation, h.id, text_of(r, "sender"), text_of(r, "at"), opened.body,
                                  mentions_of(r), false);
          !st)
        return fail(st.error());
    } else if (opened.later_epoch) {
      continue;
    }
    if (auto d = drop_held(engine, conversation, h.id); !d) return fail(d.error());
  }
  return RecordStep::GoOn;
}

void log_commit(std::string_view message, std::string_view conversation, const nlohmann::json& r,
                const std::string& error) {
  log::warn("tarnelo_lib::mls", message,
            {{"conversation", std::string(conversation)}, {"seq", text_of(r, "seq")}, {"error", error}});
}

E2eResult<void> hold_doubt(E2eEngine& engine, std::string_view conversation, const nlohmann::json& r,
                           ByteView bytes) {
  if (auto h = hold_record(engine, conversation, held_commit_key(kHeldDoubt, r, bytes), r, kMaxHeldCommitBytes); !h)
    return h;
  return drop_held(engine, conversation, kSpokenSince);
}

E2eResult<RecordStep> apply_commit(E2eEngine& engine, std::string_view conversation, const nlohmann::json& r) {
  auto bytes = decode_base64url(text_of(r, "data"));
  if (!bytes) return fail(bytes.error());
  auto group = load_group(engine, conversation);
  if (!group) {
    if (group.error().kind == E2eKind::NotMember) return RecordStep::Removed;
    return fail(group.error());
  }
  const std::uint64_t epoch = group->epoch();
  const auto header = commit_header(*bytes);
  // A commit of an epoch gone by outside the history before this device's
  // join, and not its own read back (named from its own leaf: unchecked, but
  // a server that lies here only takes away a sign against itself).
  auto pass_over = [&]() -> E2eResult<RecordStep> {
    auto joining = reading_history(engine, conversation);
    if (!joining) return fail(joining.error());
    if (*joining || (header->sender_leaf && *header->sender_leaf == group->own_leaf())) return RecordStep::GoOn;
    if (auto m = sql::run(engine,
                          "INSERT OR REPLACE INTO e2e_held (account, conversation, id, seq, record) "
                          "VALUES (?1, ?2, ?3, ?4, '{}')",
                          engine.account(), conversation, kPassedOver, text_of(r, "seq"));
        !m)
      return fail(m.error());
    return RecordStep::GoOn;
  };
  if (header && of_group(*header, conversation) && header->epoch < epoch) {
    // Before the join notices go out below: the commit that brought this
    // device in is history too.
    auto step = pass_over();
    if (!step) return step;
  }
  // The commit that brought this device in: who was in the group already is
  // told here, where the device's place in the stream begins.
  if (header && of_group(*header, conversation) && header->epoch + 1 == epoch)
    if (auto told = write_pending_join_notices(engine, conversation); !told) return fail(told.error());
  // Before that commit the stream is history this device joined after: a
  // commit there that names a later epoch, or no commit of this group, is
  // damage from before its time and tells nothing about the epochs to come.
  bool history = false;
  if (!header || !of_group(*header, conversation) || header->epoch >= epoch) {
    auto in_history = reading_history(engine, conversation);
    if (!in_history) return fail(in_history.error());
    history = *in_history;
    if (history && (!header || !of_group(*header, conversation) || header->epoch > epoch)) {
      log_commit("commit record skipped", conversation, r, "before the commit that brought this device in");
      return RecordStep::GoOn;
    }
  }
  // Bytes that do not read as a commit of this group at all may be this
  // epoch's commit damaged on its way (a stream holds no other group's
  // commits): held in doubt like one that does not check out.
  if (!header || !of_group(*header, conversation)) {
    log_commit("commit record held in doubt", conversation, r, header ? "a commit of another group" : "not a commit");
    if (auto h = hold_doubt(engine, conversation, r, *bytes); !h) return fail(h.error());
    return step_now(engine, conversation);
  }
  if (header->epoch > epoch) {
    // Delivered before the commits of the epochs between, however many: tried
    // again once they are in. One that names an epoch the group never
    // reaches (damaged on its way) is still held when the stream ends, which
    // shows this device that it cannot follow.
    if (auto h = hold_record(engine, conversation, held_commit_key(kHeldCommit, r, *bytes), r, kMaxHeldCommitBytes); !h)
      return fail(h.error());
    return step_now(engine, conversation);
  }
  auto out = process_group_message(engine, conversation, *bytes);
  if (!out) {
    if (out.error().kind == E2eKind::NotMember) return RecordStep::Removed;
    if (header->epoch < epoch) return RecordStep::GoOn;
    if (history) {
      log_commit("commit record skipped", conversation, r, "before the commit that brought this device in");
      return RecordStep::GoOn;
    }
    // Of this device's epoch and it does not check out: never passed over
    // as if it had not been there. Held in doubt until the group shows
    // whether it went on with it.
    log_commit("commit record held in doubt", conversation, r, out.error().display());
    if (auto h = hold_doubt(engine, conversation, r, *bytes); !h) return fail(h.error());
    return step_now(engine, conversation);
  }
  auto* c = std::get_if<CommitIncoming>(&*out);
  if (!c) return RecordStep::GoOn;
  // A commit of this device's own epoch merged: its place in the stream has
  // begun, whether or not the stream showed the commit that brought it in.
  if (history)
    if (auto told = write_pending_join_notices(engine, conversation); !told) return fail(told.error());
  // Our own notice of who came and went, whatever the server writes.
  if (auto n = write_member_notices(engine, conversation, c->before, c->after, c->committer, c->replaced); !n)
    return fail(n.error());
  if (c->removed) return RecordStep::Removed;
  // A commit of that epoch came through: what was held in doubt was junk or
  // lost its race, and what was passed over shows nothing more.
  if (auto d = sql::run(engine,
                        "DELETE FROM e2e_held WHERE account = ?1 AND conversation = ?2 AND "
                        "(substr(id, 1, 6) = 'doubt/' OR substr(id, 1, 7) IN ('passed/', 'spoken/'))",
                        engine.account(), conversation);
      !d)
    return fail(d.error());
  return retry_held_records(engine, conversation);
}

}  // namespace

E2eResult<RecordStep> stream_end_step(E2eEngine& engine, std::string_view conversation) {
  auto group = load_group(engine, conversation);
  if (!group) return group.error().kind == E2eKind::NotMember ? E2eResult<RecordStep>(RecordStep::GoOn)
                                                              : fail(group.error());
  auto held = held_rows(engine, conversation);
  if (!held) return fail(held.error());
  // A held message counts only beside a commit this device could not take
  // (one held, or one passed over as gone by): alone, its epoch is checked
  // only once that epoch's keys open it, and one bit flipped on its way
  // names an epoch to come.
  bool commit_not_taken = false, spoken = false;
  for (const auto& h : *held) {
    commit_not_taken = commit_not_taken || h.id.starts_with(kHeldCommit) || h.id.starts_with(kPassedOver);
    spoken = spoken || h.id.starts_with(kSpokenSince);
  }
  for (const auto& h : *held) {
    if (is_mark(h.id)) continue;
    const auto r = nlohmann::json::parse(h.record, nullptr, false);
    if (!r.is_object()) continue;
    if (h.id.starts_with(kHeldDoubt)) {
      // The stream ends on a commit of this device's epoch that did not
      // check out: the group may have gone on with it, and no member's
      // message of this epoch after it shows otherwise. Bytes that read as
      // no commit at all show nothing, and so does one that names this
      // device as its committer: it has no such commit pending, so the
      // commit is one it gave up or one made up in its name.
      if (spoken) continue;
      auto bytes = decode_base64url(text_of(r, "data"));
      auto header = bytes ? commit_header(*bytes) : std::nullopt;
      if (header && header->epoch == group->epoch() &&
          !(header->sender_leaf && *header->sender_leaf == group->own_leaf())) {
        log::warn("tarnelo_lib::mls", "the stream ended on a commit of this device's epoch that did not check out",
                  {{"conversation", std::string(conversation)}, {"epoch", std::to_string(group->epoch())}});
        return RecordStep::Behind;
      }
      continue;
    }
    // Otherwise it stays held, and is given up once its epoch comes and it
    // still does not open.
    if (!h.id.starts_with(kHeldCommit) && !commit_not_taken) continue;
    auto bytes = decode_base64url(text_of(r, "data"));
    auto header = bytes ? message_header(*bytes, false) : std::nullopt;
    // A commit further ahead than any real delay may be junk put in beside
    // the real ones: it alone shows nothing.
    if (header && of_group(*header, conversation) && header->epoch > group->epoch() &&
        header->epoch - group->epoch() <= kHeldEpochsAhead) {
      log::warn("tarnelo_lib::mls", "the stream ended before the commit of this device's epoch",
                {{"conversation", std::string(conversation)},
                 {"epoch", std::to_string(group->epoch())},
                 {"held", std::to_string(header->epoch)}});
      return RecordStep::Behind;
    }
  }
  return RecordStep::GoOn;
}

std::optional<Body> open_data_record(E2eEngine& engine, std::string_view conversation, const nlohmann::json& r) {
  return open_record_checked(engine, conversation, r).body;
}

namespace {
// A member's message that opened: of this device's epoch while a commit of
// it is held in doubt, it shows the group did not go on with that commit.
E2eResult<void> note_spoken(E2eEngine& engine, std::string_view conversation, const nlohmann::json& r) {
  auto doubt = any_held(engine, conversation, true);
  if (!doubt) return fail(doubt.error());
  if (!*doubt) return {};
  auto bytes = decode_base64url(text_of(r, "data"));
  auto header = bytes ? message_header(*bytes, false) : std::nullopt;
  auto group = load_group(engine, conversation);
  if (!header || !group || header->epoch != group->epoch()) return {};
  return sql::run(engine,
                  "INSERT OR REPLACE INTO e2e_held (account, conversation, id, seq, record) VALUES (?1, ?2, ?3, ?4, '{}')",
                  engine.account(), conversation, kSpokenSince, text_of(r, "seq"));
}
}  // namespace

E2eResult<RecordStep> apply_record(E2eEngine& engine, std::string_view conversation, const nlohmann::json& r) {
  if (!r.is_object()) return RecordStep::GoOn;
  const std::string kind = text_of(r, "kind");
  const std::string id = text_of(r, "id");
  if (kind == "message") {
    auto exists = message_exists(engine, conversation, id);
    if (!exists) return fail(exists.error());
    if (*exists) return RecordStep::GoOn;
    const auto mentions = mentions_of(r);
    std::optional<Body> body;
    bool later_epoch = false;
    if (!from_this_device(engine, r)) {
      auto opened = open_record_checked(engine, conversation, r);
      body = std::move(opened.body);
      later_epoch = opened.later_epoch;
    } else {
      auto own = own_outgoing(engine, conversation, r);
      if (!own) return fail(own.error());
      body = std::move(*own);
    }
    if (body && body->edits) body.reset();
    if (body && !from_this_device(engine, r))
      if (auto m = note_spoken(engine, conversation, r); !m) return fail(m.error());
    auto stored = store_message(engine, conversation, id, text_of(r, "sender"), text_of(r, "at"), body, mentions,
                                !body.has_value());
    if (!stored) return fail(stored.error());
    // Delivered before the commit of its epoch: tried again after each commit.
    // In the history before this device's join no such message is genuine.
    if (later_epoch) {
      auto history = reading_history(engine, conversation);
      if (!history) return fail(history.error());
      if (*history) return RecordStep::GoOn;
      if (auto h = hold_record(engine, conversation, id, r); !h) return fail(h.error());
      return step_now(engine, conversation);
    }
    return RecordStep::GoOn;
  }
  if (kind == "edit") {
    // This device's own edit is applied only from its outbox copy, there
    // when the answer to the edit was lost.
    std::optional<Body> body;
    if (from_this_device(engine, r)) {
      auto own = own_outgoing(engine, conversation, r);
      if (!own) return fail(own.error());
      body = std::move(*own);
    } else {
      auto opened = open_record_checked(engine, conversation, r);
      // Delivered before the commit of its epoch, as a message can be.
      auto history = opened.later_epoch ? reading_history(engine, conversation) : E2eResult<bool>(false);
      if (!history) return fail(history.error());
      if (!opened.body && opened.later_epoch && !*history) {
        if (auto h = hold_record(engine, conversation, held_edit_key(id, text_of(r, "seq")), r); !h)
          return fail(h.error());
        return step_now(engine, conversation);
      }
      body = std::move(opened.body);
    }
    if (auto a = apply_edit_body(engine, conversation, r, body); !a) return fail(a.error());
    return RecordStep::GoOn;
  }
  if (kind == "delete") {
    // Written by the server, through which messages are deleted; a notice
    // this device wrote itself is not the server's to take away.
    auto d = sql::run(engine,
                      std::string("UPDATE e2e_messages SET deleted = 1 WHERE account = ?1 AND conversation = ?2 AND "
                                  "id = ?3 AND ") +
                          sql::kNotOwnNotice,
                      engine.account(), conversation, id);
    if (!d) return fail(d.error());
    return RecordStep::GoOn;
  }
  if (kind == "notice") {
    // A notice is a JSON object. Anything else would be the server's text
    // under the name it gives: kept as an unreadable record instead, never
    // over a row already stored.
    auto it = r.find("notice");
    if (it == r.end() || !it->is_object()) {
      auto u = sql::run(engine,
                        "INSERT OR IGNORE INTO e2e_messages (account, conversation, id, sender, at, unreadable) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, 1)",
                        engine.account(), conversation, id, text_of(r, "sender"), text_of(r, "at"));
      if (!u) return fail(u.error());
      return RecordStep::GoOn;
    }
    const std::string notice = it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto n = sql::run(engine,
                      "INSERT OR IGNORE INTO e2e_messages (account, conversation, id, sender, at, notice, text) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                      engine.account(), conversation, id, text_of(r, "sender"), text_of(r, "at"), notice,
                      text_of(r, "text"));
    if (!n) return fail(n.error());
    return RecordStep::GoOn;
  }
  if (kind == "commit") return apply_commit(engine, conversation, r);
  return RecordStep::GoOn;
}

}  // namespace tarnelo::e2e
