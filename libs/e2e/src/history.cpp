#include "e2e/history.hpp"

#include "sql.hpp"

#include <contracts/json.hpp>

namespace tarnelo::e2e {

namespace json = contracts::json;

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
struct HistoryRecord {
  std::vector<nlohmann::json> messages;
  std::vector<nlohmann::json> versions;
  static constexpr std::string_view json_name = "History";
  static constexpr auto json_fields() {
    return std::tuple{json::field("messages", &HistoryRecord::messages),
                      json::field("versions", &HistoryRecord::versions)};
  }
};

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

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
    h.versions.push_back({std::move(r.conversation), std::move(r.message), std::move(r.seq),
                          LocalVersion{std::move(body->text), std::move(body->refs), std::move(r.at)}});
  }
  return h;
}

E2eResult<std::size_t> import_message_history(E2eEngine& e, const History& h) {
  std::size_t count = 0;
  for (const auto& m : h.messages) {
    auto exists = message_exists(e, m.conversation, m.id);
    if (!exists) return fail(exists.error());
    if (*exists) continue;
    if (!m.notice) {
      if (auto r = store_message(e, m.conversation, m.id, m.sender, m.at, Body{m.text, m.refs, std::nullopt}, m.mentions,
                                 false);
          !r)
        return fail(r.error());
      if (m.editedAt) {
        if (auto r = sql::run(e, "UPDATE e2e_messages SET edited_at = ?1 WHERE account = ?2 AND conversation = ?3 AND id = ?4",
                              *m.editedAt, e.account(), m.conversation, m.id);
            !r)
          return fail(r.error());
      }
    } else {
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
    Bytes plain = body_json(Body{v.version.text, v.version.refs, std::nullopt});
    auto sealed = seal_value(e.state_key(), plain);
    if (!sealed) return fail(sealed.error());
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

E2eResult<std::vector<LocalVersion>> message_versions(E2eEngine& engine, std::string_view conversation,
                                                      std::string_view message) {
  auto st = sql::prepare(engine,
                         "SELECT at, body FROM e2e_versions WHERE account = ?1 AND conversation = ?2 AND message = ?3 "
                         "ORDER BY seq",
                         engine.account(), conversation, message);
  if (!st) return fail(st.error());
  std::vector<std::pair<std::string, Bytes>> rows;
  while (true) {
    auto row = (*st)->step();
    if (!row) {
      (*st)->reset();
      return fail(storage_error(row.error()));
    }
    if (!*row) break;
    rows.emplace_back((*st)->text(0), (*st)->blob(1));
  }
  (*st)->reset();
  std::vector<LocalVersion> out;
  out.reserve(rows.size());
  for (auto& [at, sealed] : rows) {
    auto plain = open_sealed_value(engine.state_key(), sealed);
    if (!plain) return fail(plain.error());
    auto body = parse_body(*plain);
    if (!body) return fail(body.error());
    out.push_back(LocalVersion{std::move(body->text), std::move(body->refs), std::move(at)});
  }
  return out;
}

}  // namespace tarnelo::e2e
