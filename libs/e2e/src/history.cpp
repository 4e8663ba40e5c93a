/*
 * Hands an account's message history from one device to another and lists the earlier versions of
 * a message in order. Export opens the sealed bodies with this device's state key, the JSON
 * functions carry the plain result across, and import seals it again under the receiving device's
 * key. Import adds what is missing and fills rows that could not be read, but does not overwrite
 * readable ones. Versions travel without a position: message_versions works out their order from
 * each one's time and key whenever it is asked.
 */
#include "e2e/history.hpp"

#include "sql.hpp"

#include "base/json.hpp"
#include "base/time.hpp"

#include <algorithm>

namespace tarnelo::e2e {

namespace json = base::json;

namespace {

struct LocalVersionRecord {
  std::string text;
  std::vector<nlohmann::json> refs;
  std::string at;
  static constexpr std::string_view json_name = "LocalVersion";
  static constexpr auto json_fields() {
    return std::tuple{json::field("text", &LocalVersionRecord::text), json::field("refs", &LocalVersionRecord::refs),
                      json::field("at", &LocalVersionRecord::at)};
  }
};
// The field order is part of the format: history_json writes a version as an array of
// conversation, message, seq and version, and the array is read back in this order. Change both
// together.
struct VersionRecord {
  std::string conversation, message, seq;
  LocalVersionRecord version;
  static constexpr std::string_view json_name = "VersionEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::field("conversation", &VersionRecord::conversation),
                      json::field("message", &VersionRecord::message), json::field("seq", &VersionRecord::seq),
                      json::field("version", &VersionRecord::version)};
  }
};
// Elements stay raw JSON here so that read_history can pass messages to read_local_message and
// check the shape of each version before reading it.
struct HistoryRecord {
  std::vector<nlohmann::json> messages;
  std::vector<nlohmann::json> versions;
  static constexpr std::string_view json_name = "History";
  static constexpr auto json_fields() {
    return std::tuple{json::field("messages", &HistoryRecord::messages),
                      json::field("versions", &HistoryRecord::versions)};
  }
};

// Invalid UTF-8 is written as the replacement character; with the default handler nlohmann::json
// would throw instead.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// A stored row that is unreadable here, not a notice, and under the same
// sender, gets the handed-over body; every other stored row stays as it is.
E2eResult<bool> fill_unreadable_row(E2eEngine& e, const LocalMessage& m) {
  // A notice, or a message the other device could not read either, has no body to offer.
  if (m.notice || m.unreadable) return false;
  // Notices are stored without a body, so "body IS NULL" alone would match them too; "notice IS
  // NULL" keeps them out.
  auto unreadable = sql::query_text(e,
                                    "SELECT 'x' FROM e2e_messages WHERE account = ?1 AND conversation = ?2 AND id = ?3 "
                                    "AND sender = ?4 AND notice IS NULL AND (unreadable = 1 OR body IS NULL)",
                                    e.account(), m.conversation, m.id, m.sender);
  if (!unreadable) return fail(unreadable.error());
  if (!*unreadable) return false;
  auto sealed = seal_value(e.state_key(), body_json(Body{m.text, m.refs, std::nullopt}));
  if (!sealed) return fail(sealed.error());
  const std::string mentions = nlohmann::json(m.mentions).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // COALESCE keeps the stored edit time when the incoming message has none. Clearing `unreadable`
  // also lets this device export the row from now on.
  if (auto r = sql::run(e,
                        "UPDATE e2e_messages SET body = ?1, unreadable = 0, mentions = ?2, "
                        "edited_at = COALESCE(?3, edited_at) WHERE account = ?4 AND conversation = ?5 AND id = ?6",
                        sql::Blob{*sealed}, mentions, m.editedAt, e.account(), m.conversation, m.id);
      !r)
    return fail(r.error());
  // Nothing is left to try again for it.
  if (auto r = sql::run(e, "DELETE FROM e2e_held WHERE account = ?1 AND conversation = ?2 AND id = ?3", e.account(),
                        m.conversation, m.id);
      !r)
    return fail(r.error());
  return true;
}

}  // namespace

nlohmann::json history_json(const History& h) {
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& m : h.messages) messages.push_back(local_message_json(m));
  nlohmann::json versions = nlohmann::json::array();
  for (const auto& v : h.versions)
    versions.push_back(nlohmann::json::array(
        {v.conversation, v.message, v.seq,
         nlohmann::json{{"text", v.version.text}, {"refs", v.version.refs}, {"at", v.version.at}}}));
  return nlohmann::json{{"messages", std::move(messages)}, {"versions", std::move(versions)}};
}

// All or nothing: the first entry that does not read fails the call, and what was gathered so far
// is dropped.
E2eResult<History> read_history(const nlohmann::json& value) {
  auto h = json::read_value<HistoryRecord>(value);
  if (!h) return fail(E2eError::invalid(h.error().message));
  History out;
  for (const auto& m : h->messages) {
    auto lm = read_local_message(m);
    if (!lm) return fail(lm.error());
    out.messages.push_back(std::move(*lm));
  }
  for (const auto& v : h->versions) {
    // Only the four-element array form.
    if (!v.is_array()) return fail(E2eError::invalid("invalid type: expected a four-element version array"));
    auto r = json::read_value<VersionRecord>(v);
    if (!r) return fail(E2eError::invalid(r.error().message));
    out.versions.push_back({std::move(r->conversation), std::move(r->message), std::move(r->seq),
                            LocalVersion{std::move(r->version.text), std::move(r->version.refs),
                                         std::move(r->version.at)}});
  }
  return out;
}

// Rows still marked unreadable are left out, since they have no text to hand over. A single body
// that does not open or parse fails the whole export rather than leaving a silent gap.
E2eResult<History> export_message_history(E2eEngine& e) {
  History h;
  auto st = sql::prepare(e,
                         std::string("SELECT ") + kMessageColumns +
                             " FROM e2e_messages WHERE account = ?1 AND unreadable = 0 ORDER BY conversation, id",
                         e.account());
  if (!st) return fail(st.error());
  auto rows = collect_message_rows(**st);
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    auto m = decode_message_row(e, row);
    if (!m) return fail(m.error());
    h.messages.push_back(std::move(*m));
  }
  auto vs = sql::prepare(e, "SELECT conversation, message, seq, at, body FROM e2e_versions WHERE account = ?1 ORDER BY seq",
                         e.account());
  if (!vs) return fail(vs.error());
  // Sealed rows are gathered first and opened only after the statement is finished and reset.
  struct Raw {
    std::string conversation, message, seq, at;
    Bytes body;
  };
  std::vector<Raw> raw;
  while (true) {
    auto row = (*vs)->step();
    if (!row) return fail(storage_error(row.error()));
    if (!*row) break;
    auto& s = **vs;
    // Any other column type, NULL included, is an error here, so it is not taken for an empty
    // body.
    if (s.column_type(4) != SQLITE_BLOB) {
      s.reset();
      return fail(E2eError::storage("e2e_versions.body: a column of an unexpected type"));
    }
    raw.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.blob(4)});
  }
  (*vs)->reset();
  for (auto& r : raw) {
    auto plain = open_sealed_value(e.state_key(), r.body);
    if (!plain) return fail(plain.error());
    auto body = parse_body(*plain);
    if (!body) return fail(body.error());
    // Text and refs come from the sealed body, while the time comes from the row's own column.
    h.versions.push_back({std::move(r.conversation), std::move(r.message), std::move(r.seq),
                          LocalVersion{std::move(body->text), std::move(body->refs), std::move(r.at)}});
  }
  return h;
}

// Returns how many messages were added or filled in; versions are not counted. With one new
// message, one that fills an unreadable row and one already readable here, the result is 2.
// Importing the same history again gives 0.
E2eResult<std::size_t> import_message_history(E2eEngine& e, const History& h) {
  std::size_t count = 0;
  for (const auto& m : h.messages) {
    auto exists = message_exists(e, m.conversation, m.id);
    if (!exists) return fail(exists.error());
    if (*exists) {
      // A row this device could not read takes the other device's text.
      auto filled = fill_unreadable_row(e, m);
      if (!filled) return fail(filled.error());
      count += *filled ? 1 : 0;
      continue;
    }
    if (!m.notice) {
      if (auto r = store_message(e, m.conversation, m.id, m.sender, m.at, Body{m.text, m.refs, std::nullopt}, m.mentions,
                                 false);
          !r)
        return fail(r.error());
      // store_message is given no edit time, so a second statement sets it on the row just
      // written.
      if (m.editedAt) {
        if (auto r = sql::run(e, "UPDATE e2e_messages SET edited_at = ?1 WHERE account = ?2 AND conversation = ?3 AND id = ?4",
                              *m.editedAt, e.account(), m.conversation, m.id);
            !r)
          return fail(r.error());
      }
    } else {
      // A notice goes in as plain columns, its JSON in `notice` and its text in `text`, with no
      // sealed body.
      if (auto r = sql::run(e,
                            "INSERT OR IGNORE INTO e2e_messages (account, conversation, id, sender, at, notice, text) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                            e.account(), m.conversation, m.id, m.sender, m.at, dump(*m.notice), m.text);
          !r)
        return fail(r.error());
    }
    ++count;
  }
  for (const auto& v : h.versions) {
    // The history carries plain text, so each version is sealed under this device's own state key
    // before it is stored.
    Bytes plain = body_json(Body{v.version.text, v.version.refs, std::nullopt});
    auto sealed = seal_value(e.state_key(), plain);
    if (!sealed) return fail(sealed.error());
    // A version that clashes with a stored one is skipped and the stored row stays, so repeating
    // an import does no harm.
    if (auto r = sql::run(e,
                          "INSERT OR IGNORE INTO e2e_versions (account, conversation, message, seq, at, body) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          e.account(), v.conversation, v.message, v.seq, v.version.at, sql::Blob{*sealed});
        !r)
      return fail(r.error());
  }
  return count;
}

}  // namespace tarnelo::e2e

namespace tarnelo::e2e {

namespace {

using Instant = std::optional<base::Rfc3339Instant>;

// Times that read as RFC 3339 compare as instants (a server may write
// fractions or offsets).
int compare_instants(const base::Rfc3339Instant& a, const base::Rfc3339Instant& b) {
  // Whole seconds decide first, and fractions count only within the same second. 12:00:00+02:00
  // and 10:00:00Z give 0.
  if (a.whole != b.whole) return a.whole < b.whole ? -1 : 1;
  if (a.fraction != b.fraction) return a.fraction < b.fraction ? -1 : 1;
  return 0;
}

// Where a version stands among those of its message. `at` says when its text
// became current. An own edit's key "{editedAt}-local", with "-N" when that
// key was taken, also says when the text stopped being current; the seq key
// of an edit from another device says nothing about time. So among versions
// whose texts became current in one second, those this device replaced in
// that same second come first (by counter), then those replaced from other
// devices (by seq), then one this device replaced later.
struct VersionPlace {
  // Empty when `at` does not read as RFC 3339; comes_before then falls back to the text.
  Instant at_instant;
  // The time as stored, which message_versions also returns unchanged.
  std::string at;
  int rank = 1;         // 0: replaced by this device no later than `at`; 1: unknown; 2: later
  Instant end;          // ranks 0 and 2: when this device replaced it
  std::string base;     // the key without "-local" and its counter; other keys whole
  std::string counter;  // decimal without leading zeros; "1" when none
  std::string key;
};

// Splits a key into the parts that comes_before compares. For a text current since T, the key
// "T-local-3" gives base T, counter 3 and rank 0. "U-local", with U later than T, gives counter 1
// and rank 2. The key "17" stays whole, with rank 1.
VersionPlace version_place(std::string at, std::string key) {
  VersionPlace p;
  // Parsed before the next line moves the string away.
  p.at_instant = base::parse_rfc3339_instant(at);
  p.at = std::move(at);
  p.base = key;
  p.counter = "1";
  bool own = false;
  constexpr std::string_view kLocal = "-local";
  if (key.ends_with(kLocal)) {
    own = true;
    p.base = key.substr(0, key.size() - kLocal.size());
  } else if (const auto dash = key.rfind("-local-"); dash != std::string::npos) {
    // Skips the seven characters of "-local-". The view points into `key`, which is why `key` is
    // moved only at the very end.
    const std::string_view digits = std::string_view(key).substr(dash + kLocal.size() + 1);
    // An empty counter or one with a leading zero, as in "-local-07", is not an own key: it stays
    // whole with rank 1. Comparing counters by length depends on this.
    if (!digits.empty() && digits.front() != '0' &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      own = true;
      p.base = key.substr(0, dash);
      p.counter = std::string(digits);
    }
  }
  if (own) {
    // If the base is not a readable time, the rank stays 1 and `end` stays empty, but the base and
    // counter remain split.
    if (Instant end = base::parse_rfc3339_instant(p.base)) {
      // An `at` that does not read cannot be compared with the end, so such a version gets rank 2.
      p.rank = p.at_instant && compare_instants(*end, *p.at_instant) <= 0 ? 0 : 2;
      p.end = end;
    }
  }
  p.key = std::move(key);
  return p;
}

// A strict ordering, as std::sort requires: each test decides only when the two sides differ, and
// otherwise the next one is tried.
bool comes_before(const VersionPlace& a, const VersionPlace& b) {
  // Versions without a readable time come after the others.
  if (a.at_instant.has_value() != b.at_instant.has_value()) return a.at_instant.has_value();
  // Both sides have an instant or both lack one by now, so testing `a` is enough.
  if (a.at_instant) {
    if (int c = compare_instants(*a.at_instant, *b.at_instant)) return c < 0;
  } else if (a.at != b.at) {
    return a.at < b.at;
  }
  if (a.rank != b.rank) return a.rank < b.rank;
  // Ranks 0 and 2 come with an end and rank 1 without, so after equal ranks either both have one
  // or neither does.
  if (a.end && b.end) {
    if (int c = compare_instants(*a.end, *b.end)) return c < 0;
  }
  if (a.base != b.base) return a.base < b.base;
  // Without leading zeros the shorter number is the smaller, so "9" comes before "10", which plain
  // text order would reverse. Nothing is converted, so a long counter cannot overflow.
  if (a.counter.size() != b.counter.size()) return a.counter.size() < b.counter.size();
  if (a.counter != b.counter) return a.counter < b.counter;
  // Separates keys whose parts are all equal, such as "T-local" and "T-local-1", which both have
  // counter 1.
  return a.key < b.key;
}

}  // namespace

// Returns the versions oldest first, or an empty list when none are stored.
E2eResult<std::vector<LocalVersion>> message_versions(E2eEngine& engine, std::string_view conversation,
                                                      std::string_view message) {
  auto st = sql::prepare(engine,
                         "SELECT seq, at, body FROM e2e_versions WHERE account = ?1 AND conversation = ?2 AND "
                         "message = ?3",
                         engine.account(), conversation, message);
  if (!st) return fail(st.error());
  struct Row {
    VersionPlace place;
    Bytes sealed;
  };
  std::vector<Row> rows;
  while (true) {
    auto row = (*st)->step();
    if (!row) {
      (*st)->reset();
      return fail(storage_error(row.error()));
    }
    if (!*row) break;
    // Column 1 is the time and column 0 the key, the reverse of the order in which they are
    // selected.
    rows.push_back(Row{version_place((*st)->text(1), (*st)->text(0)), (*st)->blob(2)});
  }
  (*st)->reset();
  // Only the time and key are needed, so sorting precedes opening. For three texts current since
  // T, the order is "T-local", then "17", then "U-local" with U later than T.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return comes_before(a.place, b.place); });
  std::vector<LocalVersion> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    // One body that does not open fails the call, so callers do not get a list with versions
    // missing.
    auto plain = open_sealed_value(engine.state_key(), r.sealed);
    if (!plain) return fail(plain.error());
    auto body = parse_body(*plain);
    if (!body) return fail(body.error());
    out.push_back(LocalVersion{std::move(body->text), std::move(body->refs), std::move(r.place.at)});
  }
  return out;
}

}  // namespace tarnelo::e2e
