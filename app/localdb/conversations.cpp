#include "app/localdb/conversations.hpp"
#include "base/excerpt.hpp"

#include "app/localdb/rows.hpp"
#include "contracts/ids.hpp"
#include "base/try.hpp"

namespace tarnelo::app {

namespace sqlite = platform::sqlite;
using contracts::unexpected;

namespace {

constexpr std::string_view kColumns =
    "id, title, vault, space, endpoint, updated, mirror, server_conversation, mirror_server";

ShellResult<ConversationEntry> read_conversation_row(const sqlite::Statement& st) {
  ConversationEntry e;
  auto id = column_text(st, 0);
  TARNELO_TRY(id);
  auto title = column_text(st, 1);
  TARNELO_TRY(title);
  auto vault = column_text_or_null(st, 2);
  TARNELO_TRY(vault);
  auto space = column_text_or_null(st, 3);
  TARNELO_TRY(space);
  auto endpoint = column_text(st, 4);
  TARNELO_TRY(endpoint);
  auto updated = column_text(st, 5);
  TARNELO_TRY(updated);
  auto mirror = column_int(st, 6);
  TARNELO_TRY(mirror);
  auto server_conversation = column_text_or_null(st, 7);
  TARNELO_TRY(server_conversation);
  auto server = column_text_or_null(st, 8);
  TARNELO_TRY(server);
  e.id = std::move(*id);
  e.title = std::move(*title);
  e.vault = std::move(*vault);
  e.space = std::move(*space);
  e.endpoint = std::move(*endpoint);
  e.updated_at = std::move(*updated);
  e.mirror = *mirror != 0;
  e.server_conversation = std::move(*server_conversation);
  e.server = std::move(*server);
  return e;
}

ShellError no_conversation(const std::string& id) { return contracts::not_found_error("no conversation " + base::argument_excerpt(id)); }

}  // namespace

ShellResult<ConversationEntry> insert_conversation(const LocalDb& db, std::optional<std::string> vault,
                                                   std::optional<std::string> space, std::string endpoint,
                                                   std::optional<std::string> title) {
  ConversationEntry entry;
  entry.id = contracts::Ulid::generate().str();
  entry.title = title ? std::move(*title) : std::string(kDefaultConversationTitle);
  entry.vault = std::move(vault);
  entry.space = std::move(space);
  entry.endpoint = std::move(endpoint);
  entry.updated_at = local_db_now();
  auto done = with_local_db<void>(db, [&entry](sqlite::Database& c) -> ShellResult<void> {
    auto st = prepare_local(c,
        "INSERT INTO conversations (id, title, vault, space, endpoint, created, updated) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)");
    TARNELO_TRY(st);
    st->bind(1, entry.id).bind(2, entry.title).bind(3, entry.vault).bind(4, entry.space).bind(5, entry.endpoint);
    st->bind(6, entry.updated_at);
    if (auto r = run_local(*st); !r) return r;
    return {};
  });
  TARNELO_TRY(done);
  return entry;
}

ShellResult<ConversationEntry> get_conversation(const LocalDb& db, std::string id) {
  return with_local_db<ConversationEntry>(db, [&id](sqlite::Database& c) -> ShellResult<ConversationEntry> {
    auto st = prepare_local(c, "SELECT " + std::string(kColumns) + " FROM conversations WHERE id = ?1");
    TARNELO_TRY(st);
    st->bind(1, id);
    auto row = st->step();
    if (!row) return unexpected(to_shell_error(row.error()));
    if (!*row) return unexpected(no_conversation(id));
    return read_conversation_row(*st);
  });
}

ShellResult<std::vector<ConversationEntry>> list_conversations(const LocalDb& db) {
  using List = std::vector<ConversationEntry>;
  return with_local_db<List>(db, [](sqlite::Database& c) -> ShellResult<List> {
    auto st = prepare_local(c, "SELECT " + std::string(kColumns) + " FROM conversations ORDER BY updated DESC");
    TARNELO_TRY(st);
    return collect_rows<ConversationEntry>(*st, read_conversation_row);
  });
}

ShellResult<void> set_conversation_title(const LocalDb& db, std::string id, std::string title) {
  return with_local_db<void>(db, [&](sqlite::Database& c) -> ShellResult<void> {
    std::string now = local_db_now();
    auto st = prepare_local(c, "UPDATE conversations SET title = ?2, updated = ?3 WHERE id = ?1");
    TARNELO_TRY(st);
    st->bind(1, id).bind(2, title).bind(3, now);
    if (auto r = run_local(*st); !r) return r;
    return {};
  });
}

ShellResult<void> set_conversation_endpoint(const LocalDb& db, std::string id, std::string endpoint) {
  return with_local_db<void>(db, [&](sqlite::Database& c) -> ShellResult<void> {
    auto st = prepare_local(c, "UPDATE conversations SET endpoint = ?2 WHERE id = ?1");
    TARNELO_TRY(st);
    st->bind(1, id).bind(2, endpoint);
    if (auto r = run_local(*st); !r) return r;
    if (c.changes() == 0) return unexpected(no_conversation(id));
    return {};
  });
}

ShellResult<void> delete_conversation(const LocalDb& db, std::string id) {
  return with_local_db<void>(db, [&](sqlite::Database& c) -> ShellResult<void> {
    auto st = prepare_local(c, "DELETE FROM conversations WHERE id = ?1");
    TARNELO_TRY(st);
    st->bind(1, id);
    if (auto r = run_local(*st); !r) return r;
    if (c.changes() == 0) return unexpected(no_conversation(id));
    return {};
  });
}

}  // namespace tarnelo::app
