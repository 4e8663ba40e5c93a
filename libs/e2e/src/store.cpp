/*
 * Keeps messages, their earlier versions and the plaintext of outgoing messages in SQLite, with
 * bodies sealed under the engine's state key and rows filed under its account. On the way in a
 * body becomes JSON, is sealed and is bound as a blob. On the way out rows are first copied from
 * the statement with their column types checked, then opened and parsed, and a message whose body
 * does not open is shown as unreadable. An outgoing body waits under the digest of its ciphertext
 * until take_outgoing reads and deletes it.
 */
#include "e2e/store.hpp"

#include "sql.hpp"

#include "base/codec.hpp"
#include "base/log.hpp"
#include "base/json.hpp"
#include <mls/crypto.hpp>

namespace tarnelo::e2e {

namespace json = base::json;

namespace {

struct BodyRecord {
  std::string text;
  std::vector<nlohmann::json> refs;
  std::optional<std::string> edits;
  static constexpr std::string_view json_name = "Body";
  static constexpr auto json_fields() {
    return std::tuple{json::field_default("text", &BodyRecord::text), json::field_default("refs", &BodyRecord::refs),
                      json::field("edits", &BodyRecord::edits)};
  }
};

// Used for reading; local_message_json writes the same keys by hand, so a key added or renamed
// here has to change there too.
struct LocalMessageRecord {
  std::string id, conversation, sender, at, text;
  std::vector<nlohmann::json> refs;
  std::vector<std::string> mentions;
  std::optional<std::string> editedAt;
  std::optional<nlohmann::json> notice;
  bool unreadable = false;
  static constexpr std::string_view json_name = "LocalMessage";
  static constexpr auto json_fields() {
    using R = LocalMessageRecord;
    return std::tuple{json::field("id", &R::id),
                      json::field("conversation", &R::conversation),
                      json::field("sender", &R::sender),
                      json::field("at", &R::at),
                      json::field("text", &R::text),
                      json::field("refs", &R::refs),
                      json::field("mentions", &R::mentions),
                      json::field("editedAt", &R::editedAt),
                      json::field("notice", &R::notice),
                      json::field_default("unreadable", &R::unreadable)};
  }
};

// The view borrows the bytes and must not outlive them.
std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Opaque values keep their own member order (the reader sorted them once).
nlohmann::ordered_json ordered(const nlohmann::json& v) { return nlohmann::ordered_json::parse(v.dump()); }

// Bytes that are not valid UTF-8 come out as the replacement character; the default error handler
// would throw instead.
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string mentions_json(const std::vector<std::string>& mentions) {
  return nlohmann::json(mentions).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

E2eResult<Bytes> sealed_body(const E2eEngine& engine, const Body& body) {
  Bytes plain = body_json(body);
  return seal_value(engine.state_key(), plain);
}

}  // namespace

// Members come out in the order they are set, and edits is left out when there is none: a body
// with the text hi and nothing else becomes {"text":"hi","refs":[]}.
Bytes body_json(const Body& body) {
  nlohmann::ordered_json j;
  j["text"] = body.text;
  j["refs"] = nlohmann::ordered_json::array();
  for (const auto& r : body.refs) j["refs"].push_back(ordered(r));
  if (body.edits) j["edits"] = *body.edits;
  const std::string s = dump(j);
  return Bytes(s.begin(), s.end());
}

E2eResult<Body> parse_body(ByteView bytes) {
  auto r = json::read_text<BodyRecord>(as_text(bytes));
  if (!r) return fail(E2eError::invalid(r.error().message));
  return Body{std::move(r->text), std::move(r->refs), std::move(r->edits)};
}

// A plain json object: its keys come out in ascending byte order whatever
// order they were set in, as the hand-over form has them.
nlohmann::json local_message_json(const LocalMessage& m) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = m.id;
  j["conversation"] = m.conversation;
  j["sender"] = m.sender;
  j["at"] = m.at;
  j["text"] = m.text;
  j["refs"] = m.refs;
  j["mentions"] = m.mentions;
  if (m.editedAt) j["editedAt"] = *m.editedAt;
  // A null notice reads back as none, so it is written as none.
  if (m.notice && !m.notice->is_null()) j["notice"] = *m.notice;
  // Written when true and otherwise left out; the record that reads it back starts at false, so
  // both forms agree.
  if (m.unreadable) j["unreadable"] = true;
  return j;
}

// The fields are passed by position, so their order here must follow the declaration of
// LocalMessage. Several neighbours are strings, and a swap among them would still compile.
E2eResult<LocalMessage> read_local_message(const nlohmann::json& value) {
  auto r = json::read_value<LocalMessageRecord>(value);
  if (!r) return fail(E2eError::invalid(r.error().message));
  return LocalMessage{std::move(r->id),       std::move(r->conversation), std::move(r->sender),
                      std::move(r->at),       std::move(r->text),         std::move(r->refs),
                      std::move(r->mentions), std::move(r->editedAt),     std::move(r->notice),
                      r->unreadable};
}

// Inserts the message or updates the row that has the same account, conversation and id. An update
// touches just the body and the unreadable flag; sender, time and mentions stay as first stored.
// Without a new body the stored one is kept, but the flag is still overwritten: a readable row
// stored again with no body and unreadable set keeps its body and reads as unreadable.
E2eResult<void> store_message(E2eEngine& engine, std::string_view conversation, std::string_view id,
                              std::string_view sender, std::string_view at, const std::optional<Body>& body,
                              const std::vector<std::string>& mentions, bool unreadable) {
  std::optional<Bytes> sealed;
  if (body) {
    // Sealing comes before the statement, so a failure here leaves the table as it was.
    auto s = sealed_body(engine, *body);
    if (!s) return fail(s.error());
    sealed = std::move(*s);
  }
  const std::string mentions_text = mentions_json(mentions);
  return sql::run(engine,
                  "INSERT INTO e2e_messages (account, conversation, id, sender, at, body, mentions, unreadable) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(account, conversation, id) DO UPDATE SET "
                  "body = COALESCE(excluded.body, e2e_messages.body), unreadable = excluded.unreadable",
                  engine.account(), conversation, id, sender, at, sealed, mentions_text, unreadable ? 1 : 0);
}

namespace {

std::string digest_of(ByteView ciphertext) {
  return base::base64url_encode(platform::mls::crypto::sha256(ciphertext));
}

}  // namespace

// An MLS sender cannot decrypt its own ciphertext, so the plaintext is kept here, sealed, for
// take_outgoing to find by the digest of the same bytes. The ciphertext must therefore be exactly
// what will come back; one changed byte gives another digest and no match.
E2eResult<void> keep_outgoing(E2eEngine& engine, std::string_view conversation, ByteView ciphertext,
                              std::string_view client_id, const Body& body, const std::vector<std::string>& mentions) {
  auto sealed = sealed_body(engine, body);
  if (!sealed) return fail(sealed.error());
  return sql::run(engine,
                  "INSERT OR REPLACE INTO e2e_outbox (account, conversation, digest, client_id, body, mentions) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                  engine.account(), conversation, digest_of(ciphertext), client_id, sql::Blob{*sealed},
                  mentions_json(mentions));
}

// Hands out the kept body once: the row is deleted before the result is returned, so a second call
// with the same ciphertext finds nothing. None means either that no row matched or that its body
// could not be opened or parsed; in the latter case the row is deleted as well. Database errors
// are returned as errors.
E2eResult<std::optional<Outgoing>> take_outgoing(E2eEngine& engine, std::string_view conversation,
                                                 ByteView ciphertext) {
  const std::string digest = digest_of(ciphertext);
  std::optional<Bytes> sealed;
  std::string mentions;
  {
    auto st = sql::prepare(engine,
                           "SELECT body, mentions FROM e2e_outbox WHERE account = ?1 AND conversation = ?2 AND "
                           "digest = ?3",
                           engine.account(), conversation, digest);
    if (!st) return fail(st.error());
    auto row = (*st)->step();
    if (!row) return fail(storage_error(row.error()));
    if (*row) {
      // SQLite does not hold a column to its declared type, so the type is checked before the
      // value is read as a blob.
      if ((*st)->column_type(0) != SQLITE_BLOB) {
        (*st)->reset();
        return fail(E2eError::storage("e2e_outbox: a column of an unexpected type"));
      }
      sealed = (*st)->blob(0);
      mentions = (*st)->text(1);
    }
    (*st)->reset();
  }
  if (!sealed) return std::optional<Outgoing>();
  auto plain = open_sealed_value(engine.state_key(), *sealed);
  // A failure to open is carried over into body, so that one branch below handles both a body that
  // does not open and one that does not parse.
  auto body = plain ? parse_body(*plain) : E2eResult<Body>(fail(plain.error()));
  if (!body) {
    // Kept under a key this device no longer has, or damaged: the message
    // shows as this device's own, unreadable, instead of stopping the sync.
    if (auto d = drop_outgoing(engine, conversation, ciphertext); !d) return fail(d.error());
    return std::optional<Outgoing>();
  }
  Outgoing out{std::move(*body), {}};
  // Mentions that do not parse are left empty; the body is still worth returning without them.
  if (auto m = json::read_text<std::vector<std::string>>(mentions)) out.mentions = std::move(*m);
  // If the delete fails the caller gets the error and not the body, so a body is never handed out
  // while its row is still waiting.
  if (auto d = drop_outgoing(engine, conversation, ciphertext); !d) return fail(d.error());
  return std::optional<Outgoing>(std::move(out));
}

// Deleting a row that is not there counts as success, so the call can be repeated.
E2eResult<void> drop_outgoing(E2eEngine& engine, std::string_view conversation, ByteView ciphertext) {
  return sql::run(engine, "DELETE FROM e2e_outbox WHERE account = ?1 AND conversation = ?2 AND digest = ?3",
                  engine.account(), conversation, digest_of(ciphertext));
}

// Finds the row by the client_id given to keep_outgoing, for a caller that does not have the
// ciphertext at hand.
E2eResult<void> drop_outgoing_client(E2eEngine& engine, std::string_view conversation, std::string_view client_id) {
  return sql::run(engine, "DELETE FROM e2e_outbox WHERE account = ?1 AND conversation = ?2 AND client_id = ?3",
                  engine.account(), conversation, client_id);
}

// Moves the present body into e2e_versions under seq and puts the new one in its place. A version
// carries the time at which its text came into force: a message sent at 09:00 and edited at 09:05
// and 09:10 leaves versions dated 09:00 and 09:05, while its own row has edited_at 09:10. The old
// body is copied still sealed, so it need not open for the edit to work.
E2eResult<void> save_edit_version(E2eEngine& engine, std::string_view conversation, std::string_view message,
                                  std::string_view seq, std::string_view edited_at, const Body& body) {
  std::optional<Bytes> current;
  std::string at;
  {
    auto st = sql::prepare(engine,
                           "SELECT body, at, edited_at FROM e2e_messages WHERE account = ?1 AND conversation = ?2 "
                           "AND id = ?3",
                           engine.account(), conversation, message);
    if (!st) return fail(st.error());
    auto row = (*st)->step();
    if (!row) return fail(storage_error(row.error()));
    // An edit of a message this device does not hold succeeds and writes nothing.
    if (!*row) {
      (*st)->reset();
      return {};
    }
    if (!(*st)->is_null(0)) current = (*st)->blob(0);
    // The last edit's time if there was one, otherwise the time of sending.
    at = (*st)->is_null(2) ? (*st)->text(1) : (*st)->text(2);
    (*st)->reset();
  }
  // A row without a body has no earlier text to keep, but it still takes the new body below and
  // becomes readable.
  if (current) {
    // The version is written before the row is overwritten, and a failure returns with the old
    // body still in place. If the insert clashes with a version already there, the earlier copy
    // stays, so repeating an edit under the same seq does not replace the old text with the new.
    auto r = sql::run(engine,
                      "INSERT OR IGNORE INTO e2e_versions (account, conversation, message, seq, at, body) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                      engine.account(), conversation, message, seq, at, sql::Blob{*current});
    if (!r) return r;
  }
  Body next = body;
  // The row itself says which message this is, so the reference to the edited message is not
  // stored with the body.
  next.edits.reset();
  auto sealed = sealed_body(engine, next);
  if (!sealed) return fail(sealed.error());
  return sql::run(engine,
                  "UPDATE e2e_messages SET body = ?1, edited_at = ?2, unreadable = 0 WHERE account = ?3 AND "
                  "conversation = ?4 AND id = ?5",
                  sql::Blob{*sealed}, edited_at, engine.account(), conversation, message);
}

// The query selects a constant, so a value means that a row exists, whatever its columns hold. The
// deleted column is not looked at: a row that read_message_page skips still counts as existing.
E2eResult<bool> message_exists(E2eEngine& engine, std::string_view conversation, std::string_view id) {
  auto r = sql::query_text(engine, "SELECT 'x' FROM e2e_messages WHERE account = ?1 AND conversation = ?2 AND id = ?3",
                           engine.account(), conversation, id);
  if (!r) return fail(r.error());
  return r->has_value();
}

// The indexes follow the column order of kMessageColumns, so the two must change together. Types
// are checked before any value is read, because SQLite would otherwise convert a wrong type
// silently, and the error names the column.
E2eResult<MessageRow> read_message_row(const platform::sqlite::Statement& st) {
  const auto bad = [](const char* column) {
    return fail(E2eError::storage(std::string("e2e_messages.") + column + ": a column of an unexpected type"));
  };
  const auto is_text = [&](int c) { return st.column_type(c) == SQLITE_TEXT; };
  const auto text_or_null = [&](int c) { return st.is_null(c) || is_text(c); };
  MessageRow r;
  if (!is_text(0)) return bad("conversation");
  if (!is_text(1)) return bad("id");
  if (!is_text(2)) return bad("sender");
  if (!is_text(3)) return bad("at");
  if (!st.is_null(4) && st.column_type(4) != SQLITE_BLOB) return bad("body");
  if (!text_or_null(5)) return bad("notice");
  if (!text_or_null(6)) return bad("text");
  if (!is_text(7)) return bad("mentions");
  if (!text_or_null(8)) return bad("edited_at");
  if (st.column_type(9) != SQLITE_INTEGER) return bad("unreadable");
  r.conversation = st.text(0);
  r.id = st.text(1);
  r.sender = st.text(2);
  r.at = st.text(3);
  if (!st.is_null(4)) r.body = st.blob(4);
  r.notice = st.text_or_null(5);
  r.text = st.text_or_null(6);
  r.mentions = st.text(7);
  r.edited_at = st.text_or_null(8);
  r.unreadable = st.int64(9);
  return r;
}

// Copies the rows out before anything is decoded, so the cached statement is reset and free for
// reuse by then. A column of the wrong type fails the whole list, unlike a body that does not
// open, which shown_message_row deals with row by row.
E2eResult<std::vector<MessageRow>> collect_message_rows(platform::sqlite::Statement& st) {
  std::vector<MessageRow> out;
  while (true) {
    auto row = st.step();
    if (!row) return fail(storage_error(row.error()));
    if (!*row) break;
    auto r = read_message_row(st);
    if (!r) {
      st.reset();
      return fail(r.error());
    }
    out.push_back(std::move(*r));
  }
  st.reset();
  return out;
}

// Fails when a body is present but does not open or parse; a missing body is not an error.
E2eResult<LocalMessage> decode_message_row(const E2eEngine& engine, const MessageRow& row) {
  Body body;
  if (row.body) {
    auto plain = open_sealed_value(engine.state_key(), *row.body);
    if (!plain) return fail(plain.error());
    auto b = parse_body(*plain);
    if (!b) return fail(b.error());
    body = std::move(*b);
  }
  LocalMessage m;
  m.id = row.id;
  m.conversation = row.conversation;
  m.sender = row.sender;
  m.at = row.at;
  // Only a JSON object is a notice. Any other value (null, false, 0, "", a
  // string, text that is no JSON) is no notice, and its row's `text` is the
  // server's words under a member's name: the row reads as unreadable, so it
  // never shows as that member's message.
  if (row.notice) {
    if (auto n = json::parse(*row.notice); n && n->is_object()) m.notice = json::to_nlohmann(*n);
  }
  // A notice takes its text from the row's plain column, and any other message from the sealed
  // body alone.
  m.text = m.notice ? row.text.value_or("") : body.text;
  m.refs = std::move(body.refs);
  if (auto mentions = json::read_text<std::vector<std::string>>(row.mentions)) m.mentions = std::move(*mentions);
  m.editedAt = row.edited_at;
  // With neither a notice nor a body there is nothing to show, so the row is unreadable even if
  // its flag is 0. A notice without a body is readable.
  m.unreadable = row.unreadable != 0 || (!m.notice && !row.body);
  return m;
}

LocalMessage shown_message_row(const E2eEngine& engine, const MessageRow& row) {
  auto m = decode_message_row(engine, row);
  if (m) return std::move(*m);
  // One body that does not open (a flipped bit, a lost state key) must not
  // hide the rest: the row shows as unreadable.
  log::warn("tarnelo_lib::mls", "a stored message body does not open; shown as unreadable",
            {{"conversation", row.conversation}, {"id", row.id}, {"error", m.error().display()}});
  // Without the body, both steps that can fail are skipped, while the notice, mentions and times
  // of the row are still decoded as usual.
  MessageRow bare = row;
  bare.body.reset();
  bare.unreadable = 1;
  if (auto plain = decode_message_row(engine, bare)) return std::move(*plain);
  LocalMessage out;
  out.id = row.id;
  out.conversation = row.conversation;
  out.sender = row.sender;
  out.at = row.at;
  out.editedAt = row.edited_at;
  out.unreadable = true;
  return out;
}

// The upsert in store_message relies on account, conversation and id being unique together, so
// there is at most one row. Rows marked deleted are returned too.
E2eResult<std::optional<LocalMessage>> load_message_row(E2eEngine& engine, std::string_view conversation,
                                                        std::string_view id) {
  auto st = sql::prepare(engine,
                         std::string("SELECT ") + kMessageColumns +
                             " FROM e2e_messages WHERE account = ?1 AND conversation = ?2 AND id = ?3",
                         engine.account(), conversation, id);
  if (!st) return fail(st.error());
  auto rows = collect_message_rows(**st);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<LocalMessage>();
  return std::optional<LocalMessage>(shown_message_row(engine, rows->front()));
}

}  // namespace tarnelo::e2e

namespace tarnelo::e2e {

// Returns up to limit messages with ids below before, or the newest ones when before is not set.
// The order is that of the ids, not of the at column. The query runs newest first so that LIMIT
// cuts off the oldest, and the page is then reversed to read oldest first.
E2eResult<MessagePage> read_message_page(E2eEngine& engine, std::string_view conversation,
                                         const std::optional<std::string>& before, std::uint32_t limit) {
  // A limit of 0 is raised to 1 and a large one cut to kMaxPageSize. The query asks for one row
  // more than n to learn whether older messages remain.
  const std::int64_t n = limit == 0 ? 1 : std::min<std::uint32_t>(limit, kMaxPageSize);
  auto st = sql::prepare(engine,
                         std::string("SELECT ") + kMessageColumns +
                             " FROM e2e_messages WHERE account = ?1 AND conversation = ?2 AND deleted = 0 "
                             "AND (?3 IS NULL OR id < ?3) ORDER BY id DESC LIMIT ?4",
                         engine.account(), conversation, before, n + 1);
  if (!st) return fail(st.error());
  auto rows = collect_message_rows(**st);
  if (!rows) return fail(rows.error());
  MessagePage page;
  page.more = static_cast<std::int64_t>(rows->size()) > n;
  // With n = 50 and 51 rows found, more is true and the 51st, the oldest, is left for the next
  // page.
  const std::size_t take = std::min<std::size_t>(rows->size(), static_cast<std::size_t>(n));
  page.messages.reserve(take);
  for (std::size_t k = 0; k < take; ++k) page.messages.push_back(shown_message_row(engine, (*rows)[k]));
  std::reverse(page.messages.begin(), page.messages.end());
  return page;
}

// Tries key, then key-2, key-3 and so on: if a and a-2 are taken, the result is a-3. Nothing is
// reserved, so the caller has to insert the version before asking again.
E2eResult<std::string> unused_version_key(E2eEngine& engine, std::string_view message, const std::string& key) {
  for (int k = 1;; ++k) {
    const std::string candidate = k == 1 ? key : key + "-" + std::to_string(k);
    auto taken = sql::query_text(engine, "SELECT 'x' FROM e2e_versions WHERE account = ?1 AND message = ?2 AND seq = ?3",
                                 engine.account(), message, candidate);
    if (!taken) return fail(taken.error());
    if (!*taken) return candidate;
  }
}

}  // namespace tarnelo::e2e
