// Helpers shared by the state_*.cpp bodies: SQLite calls answering
// SyncResult, strictly typed column reads, and the re-checks of values read
// back from sync.db.
#pragma once

#include "contracts/hash.hpp"
#include "sqlite/sqlite.hpp"
#include "syncclient/state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::syncclient::detail {

using platform::sqlite::Database;
using platform::sqlite::Statement;

SyncResult<Statement> prepare(Database& db, std::string_view sql);
// true: a row is ready.
SyncResult<bool> step(Statement& statement);
SyncResult<void> run(Statement& statement);

// A column must hold exactly the type asked for (text must also be UTF-8);
// anything else — NULL included — fails like an SQLite error would.
SyncResult<std::string> column_text(const Statement& statement, int column);
SyncResult<std::optional<std::string>> column_text_or_null(const Statement& statement, int column);
SyncResult<std::int64_t> column_int(const Statement& statement, int column);

// A stored path through the vault path rules (LocalState with the rule's
// text); answers the normal form.
SyncResult<std::string> checked_stored_path(std::string_view text);
// A stored hash: LocalState "invalid hash: " + the text unless it is 64
// lower-case hex characters.
SyncResult<contracts::HashText> checked_stored_hash(std::string_view text);

}  // namespace tarnelo::syncclient::detail
