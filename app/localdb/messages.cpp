#include "app/localdb/messages.hpp"

#include "app/localdb/rows.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

namespace tarnelo::app {

namespace sqlite = platform::sqlite;
namespace json = base::json;
using contracts::unexpected;

namespace {

constexpr std::string_view kLocalDbTarget = "tarnelo_lib::localdb";

// A stored JSON column: the value, or [] when the text is not one JSON value.
nlohmann::json stored_json(const std::string& text) {
  auto node = json::parse(text);
  if (!node) return nlohmann::json::array();
  return json::to_nlohmann(*node);
}

// Columns 0 to 3: role, content, citations, tool_calls, each read on its
// own: a cell that does not hold text (a damaged value, bytes that are not
// UTF-8) costs that cell, never the row or the conversation.
StoredMessage read_stored_row(const sqlite::Statement& st, const std::string& conversation) {
  StoredMessage out;
  auto role = column_text(st, 0);
  auto content = column_text(st, 1);
  auto citations = column_text(st, 2);
  auto tool_calls = column_text(st, 3);
  out.role = role ? std::move(*role) : std::string(kUnreadableRole);
  out.content = content ? std::move(*content) : std::string(kUnreadableMessageText);
  out.citations = citations ? stored_json(*citations) : nlohmann::json::array();
  out.tool_calls = tool_calls ? stored_json(*tool_calls) : nlohmann::json::array();
  out.readable = role && content;
  for (const auto* failed : {&role, &content, &citations, &tool_calls})
    if (!*failed) {
      log::warn(kLocalDbTarget, "chat message cell unreadable",
                {{"conversation", conversation}, {"error", failed->error().message}});
      break;
    }
  return out;
}

}  // namespace

ShellResult<void> append_message(const LocalDb& db, std::string conversation, std::string role, std::string content,
                                 const nlohmann::json& citations, const nlohmann::json& tool_calls,
                                 const agent::Message& message) {
  std::string raw = agent::serialize_message(message);
  std::string citations_text = json::dump_compact(citations);
  std::string tool_calls_text = json::dump_compact(tool_calls);
  return with_local_db<void>(db, [&](sqlite::Database& c) -> ShellResult<void> {
    std::string at = local_db_now();
    // One transaction: the message and its conversation's `updated` are
    // stored together or not at all.
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return unexpected(to_shell_error(tx.error()));
    auto insert = prepare_local(
        c, "INSERT INTO messages (conversation, role, content, citations, tool_calls, raw, at) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    TARNELO_TRY(insert);
    insert->bind(1, conversation).bind(2, role).bind(3, content).bind(4, citations_text).bind(5, tool_calls_text);
    insert->bind(6, raw).bind(7, at);
    if (auto r = run_local(*insert); !r) return r;
    auto update = prepare_local(c, "UPDATE conversations SET updated = ?2 WHERE id = ?1");
    TARNELO_TRY(update);
    update->bind(1, conversation).bind(2, at);
    if (auto r = run_local(*update); !r) return r;
    if (auto r = tx->commit(); !r) return unexpected(to_shell_error(r.error()));
    return {};
  });
}

ShellResult<std::vector<StoredMessage>> list_messages(const LocalDb& db, std::string conversation) {
  using List = std::vector<StoredMessage>;
  return with_local_db<List>(db, [&](sqlite::Database& c) -> ShellResult<List> {
    auto st = prepare_local(c, "SELECT role, content, citations, tool_calls FROM messages WHERE conversation = ?1 ORDER BY id");
    TARNELO_TRY(st);
    st->bind(1, conversation);
    return collect_rows<StoredMessage>(
        *st, [&](const sqlite::Statement& row) -> ShellResult<StoredMessage> { return read_stored_row(row, conversation); });
  });
}

ShellResult<std::vector<nlohmann::json>> read_messages_from(const LocalDb& db, std::string conversation,
                                                            std::int64_t offset) {
  using List = std::vector<nlohmann::json>;
  return with_local_db<List>(db, [&](sqlite::Database& c) -> ShellResult<List> {
    auto st = prepare_local(c, "SELECT role, content, citations, tool_calls, at FROM messages WHERE conversation = ?1 "
                               "ORDER BY id LIMIT -1 OFFSET ?2");
    TARNELO_TRY(st);
    st->bind(1, conversation).bind(2, offset);
    return collect_rows<nlohmann::json>(*st, [&](const sqlite::Statement& row) -> ShellResult<nlohmann::json> {
      StoredMessage message = read_stored_row(row, conversation);
      auto at = column_text(row, 4);
      TARNELO_TRY(at);
      // Keys sorted: at, citations, content, role, toolCalls.
      nlohmann::json object;
      object["role"] = std::move(message.role);
      object["content"] = std::move(message.content);
      object["citations"] = std::move(message.citations);
      object["toolCalls"] = std::move(message.tool_calls);
      object["at"] = std::move(*at);
      return object;
    });
  });
}

ShellResult<std::vector<agent::Message>> load_chat_history(const LocalDb& db, std::string conversation) {
  using Rows = std::vector<agent::StoredHistoryRow>;
  auto rows = with_local_db<Rows>(db, [&](sqlite::Database& c) -> ShellResult<Rows> {
    auto st = prepare_local(c, "SELECT role, content, raw FROM messages WHERE conversation = ?1 ORDER BY id");
    TARNELO_TRY(st);
    st->bind(1, conversation);
    // Each column on its own: a damaged value (not text, not UTF-8) costs
    // that value, never the conversation.
    return collect_rows<agent::StoredHistoryRow>(*st, [](const sqlite::Statement& row) -> ShellResult<agent::StoredHistoryRow> {
      agent::StoredHistoryRow out;
      if (auto role = column_text(row, 0)) out.role = std::move(*role);
      if (auto content = column_text(row, 1)) out.content = std::move(*content);
      if (auto raw = column_text(row, 2)) out.raw = std::move(*raw);
      return out;
    });
  });
  TARNELO_TRY(rows);
  // Reading the rows needs no connection: it happens after the lock is let go.
  return agent::decode_chat_history(*rows);
}

}  // namespace tarnelo::app
