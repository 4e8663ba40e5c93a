/*
 * Wraps the SQLite calls so that their failures come out as SyncResult errors, and reads columns
 * without SQLite's silent type conversion. Two kinds of error leave here: database errors for
 * failed calls and wrong column types, and local state errors for text that was read well but
 * breaks the path or hash rules. Callers read a column first and then pass its text to the
 * matching check.
 */
#include "state_sql.hpp"

#include "base/codec.hpp"
#include "contracts/store.hpp"
#include "contracts/vault_path.hpp"
#include "base/try.hpp"

namespace tarnelo::syncclient::detail {

namespace sqlite = platform::sqlite;

SyncResult<Statement> prepare(Database& db, std::string_view sql) {
  auto s = db.prepare(sql);
  if (!s) return tl::unexpected(local_db_error(s.error()));
  return std::move(*s);
}

SyncResult<bool> step(Statement& statement) {
  auto r = statement.step();
  if (!r) return tl::unexpected(local_db_error(r.error()));
  return *r;
}

SyncResult<void> run(Statement& statement) {
  auto r = statement.run();
  if (!r) return tl::unexpected(local_db_error(r.error()));
  return {};
}

namespace {

std::string_view type_word(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

// Builds texts such as "column 0 (path) holds null, expected text", under SQLITE_MISMATCH so that
// they travel like a failed SQLite call.
SyncError column_type_error(const Statement& statement, int column, std::string_view found, std::string_view expected) {
  const char* name = sqlite3_column_name(statement.raw(), column);
  std::string message = "column " + std::to_string(column);
  // sqlite3_column_name can return null, for instance when memory runs out; the number alone then
  // names the column.
  if (name) message += std::string(" (") + name + ")";
  message += " holds ";
  message += found;
  message += ", expected ";
  message += expected;
  return local_db_error(sqlite::Error{SQLITE_MISMATCH, SQLITE_MISMATCH, std::move(message)});
}

}  // namespace

SyncResult<std::string> column_text(const Statement& statement, int column) {
  // The type is tested before the value is read, because SQLite would convert on request: an
  // integer 5 would come back as the text "5".
  int type = statement.column_type(column);
  if (type != SQLITE_TEXT) return tl::unexpected(column_type_error(statement, column, type_word(type), "text"));
  std::string text = statement.text(column);
  if (!base::is_valid_utf8(text))
    return tl::unexpected(column_type_error(statement, column, "text that is not UTF-8", "text"));
  return text;
}

// Only NULL becomes an empty optional; a number or a blob still fails in column_text.
SyncResult<std::optional<std::string>> column_text_or_null(const Statement& statement, int column) {
  if (statement.column_type(column) == SQLITE_NULL) return std::optional<std::string>();
  auto text = column_text(statement, column);
  TARNELO_TRY(text);
  return std::optional<std::string>(std::move(*text));
}

SyncResult<std::int64_t> column_int(const Statement& statement, int column) {
  int type = statement.column_type(column);
  if (type != SQLITE_INTEGER) return tl::unexpected(column_type_error(statement, column, type_word(type), "integer"));
  return statement.int64(column);
}

// The returned string is the normal form and can differ from the stored text, so use the result
// and not the argument.
SyncResult<std::string> checked_stored_path(std::string_view text) {
  auto path = contracts::check_vault_path(text);
  if (!path) return tl::unexpected(SyncError::local_state(contracts::path_error_text(path.error())));
  return std::move(*path);
}

SyncResult<contracts::HashText> checked_stored_hash(std::string_view text) {
  auto hash = contracts::parse_hash_hex(text);
  if (!hash) return tl::unexpected(SyncError::local_state(contracts::store_error_text(hash.error())));
  return std::move(*hash);
}

}  // namespace tarnelo::syncclient::detail
