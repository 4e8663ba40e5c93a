// local.db: the assistant conversations kept on this device.
//
// One connection serves the chat tables for the life of the process; it sits
// in a Guarded named "local.db lock", so whoever holds it is its only user.
// Every operation (conversations, messages, uploads, mirror) is one call of
// with_local_db: its statements run on the blocking pool under that lock and
// the calling thread waits for the answer. Values that need no connection
// (ids, texts, JSON) are prepared by the caller before the call.
//
// The messaging engine keeps its "e2e_" tables in the same file through
// connections of its own; SQLite's file locking and the 5000 ms busy timeout
// apply between them.
//
// Errors are ShellError values with code internal (not_found where an
// operation says so) and details {}:
//   "io: …"               the data directory cannot be made
//   "local database: …"   anything SQLite or the row reading reports
//   "local.db lock"       an earlier operation threw while holding the lock
//   "task: …"             the pool task itself failed
#pragma once

#include "contracts/error.hpp"
#include "base/time.hpp"
#include "runtime/guarded.hpp"
#include "runtime/pool.hpp"
#include "sqlite/sqlite.hpp"
#include "base/try.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::app {

using contracts::ShellError;
using contracts::ShellResult;

// The shared handle: copies share the one connection and its lock. Without
// a connection every operation answers `unopened`, why the file did not open.
// A local.db that did not open is tried again, by every use and by the
// desktop's retry tick, so the conversations come back once the disk lets
// the file open. Thread-safe.
struct LocalDbRetry {
  std::filesystem::path path;
  std::mutex mutex;
  std::shared_ptr<platform::runtime::Guarded<platform::sqlite::Database>> opened;  // under mutex
  std::shared_ptr<const ShellError> last;                                          // under mutex
};

struct LocalDb {
  std::shared_ptr<platform::runtime::Guarded<platform::sqlite::Database>> connection;
  std::shared_ptr<const ShellError> unopened = {};
  // Set when the file did not open at the start; never changed after.
  std::shared_ptr<LocalDbRetry> retry = {};
};

// The database at `path` that did not open with `error`, to be tried again.
LocalDb unopened_local_db(const std::filesystem::path& path, ShellError error);
// Whether the connection is there, opening the file once more when it did
// not open before.
bool local_db_open(const LocalDb& db);

// Opens (creating the folders and the file when missing) and brings the
// schema up to date: the chat tables and index when missing, and the five
// mirror columns added to an older `conversations` table. Each statement
// commits by itself, so an opening that stops half way is completed by the
// next one. `before_column` (a test's): called before each mirror column is
// added, by name; an error stops the opening there, as a crash between two
// ALTER TABLEs would.
using ColumnStep = std::function<ShellResult<void>(std::string_view column)>;
ShellResult<LocalDb> open_local_db(const std::filesystem::path& path, const ColumnStep& before_column = {});

// "local database: " and the failure's text.
ShellError to_shell_error(const platform::sqlite::Error& error);
ShellError local_db_error(std::string_view text);
// Whether the error is SQLite's "database is locked": another connection
// held the file past the busy timeout, and the same statement may succeed
// later.
bool local_db_busy(const ShellError& error);

namespace detail {
ShellResult<void> run_on_local_db(const LocalDb& db, const std::function<void(platform::sqlite::Database&)>& body);
}  // namespace detail

// Runs body(connection) on the blocking pool under the lock and answers what
// it answered. An exception escaping body marks the lock failed and is
// answered as "task: …"; from then on every call answers "local.db lock".
template <class T, class F>
ShellResult<T> with_local_db(const LocalDb& db, F body) {
  std::optional<ShellResult<T>> answer;
  auto ran = detail::run_on_local_db(db, [&](platform::sqlite::Database& c) { answer.emplace(body(c)); });
  TARNELO_TRY(ran);
  return std::move(*answer);
}

// The time written into created, updated and at: "%Y-%m-%dT%H:%M:%SZ" of
// the local database clock.
std::string local_db_now();
// Tests: the clock the operations read (nullptr: the system clock).
void set_local_db_clock(std::function<base::Timestamp()> clock);

// The first column of every remaining row of an executed statement, as text,
// in row order. The first failure (a failed step, or a column that is not
// valid UTF-8 text) ends the rows and is answered instead of them.
platform::sqlite::Result<std::vector<std::string>> read_text_rows(platform::sqlite::Statement& statement);

// Column readers that refuse a stored value of the wrong kind ("local
// database: column 2 holds integer, not text").
ShellResult<std::string> column_text(const platform::sqlite::Statement& st, int column);
ShellResult<std::optional<std::string>> column_text_or_null(const platform::sqlite::Statement& st, int column);
ShellResult<std::int64_t> column_int(const platform::sqlite::Statement& st, int column);
ShellResult<std::vector<std::uint8_t>> column_blob(const platform::sqlite::Statement& st, int column);

}  // namespace tarnelo::app
