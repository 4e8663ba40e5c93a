#include "app/localdb/local_db.hpp"

#include "contracts/conversions.hpp"
#include "base/unicode.hpp"
#include "e2e/engine.hpp"
#include "sqlite/page_size.hpp"
#include "base/try.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

namespace tarnelo::app {

namespace sqlite = platform::sqlite;
using contracts::unexpected;

namespace {

// Every statement has IF NOT EXISTS: on an existing file the script changes nothing.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS conversations ("
    "id TEXT PRIMARY KEY, title TEXT NOT NULL, vault TEXT, space TEXT, endpoint TEXT NOT NULL, "
    "created TEXT NOT NULL, updated TEXT NOT NULL, mirror INTEGER NOT NULL DEFAULT 0, mirror_server TEXT, "
    "server_conversation TEXT, mirrored_messages INTEGER NOT NULL DEFAULT 0, "
    "mirrored_uploads INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "conversation TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, role TEXT NOT NULL, "
    "content TEXT NOT NULL, citations TEXT NOT NULL, tool_calls TEXT NOT NULL, raw TEXT NOT NULL, "
    "at TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS messages_conversation ON messages(conversation, id);\n"
    "CREATE TABLE IF NOT EXISTS uploads ("
    "id TEXT PRIMARY KEY, conversation TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, "
    "name TEXT NOT NULL, mime TEXT NOT NULL, bytes BLOB NOT NULL, at TEXT NOT NULL);\n";

// Files made before mirroring lack these; they are added in this order.
struct MirrorColumn {
  std::string_view name;
  std::string_view type;
};
constexpr MirrorColumn kMirrorColumns[] = {
    {"mirror", "INTEGER NOT NULL DEFAULT 0"},
    {"mirror_server", "TEXT"},
    {"server_conversation", "TEXT"},
    {"mirrored_messages", "INTEGER NOT NULL DEFAULT 0"},
    {"mirrored_uploads", "INTEGER NOT NULL DEFAULT 0"},
};

sqlite::Result<bool> has_column(sqlite::Database& db, std::string_view table, std::string_view column) {
  auto st = db.prepare("PRAGMA table_info(" + std::string(table) + ")");
  TARNELO_TRY(st);
  for (;;) {
    auto row = st->step();
    TARNELO_TRY(row);
    if (!*row) return false;
    // A name that is not text is passed over.
    if (st->column_type(1) == SQLITE_TEXT && st->text(1) == column) return true;
  }
}

ShellResult<void> migrate_columns(sqlite::Database& db, const ColumnStep& before_column) {
  for (const auto& column : kMirrorColumns) {
    auto present = has_column(db, "conversations", column.name);
    if (!present) return unexpected(to_shell_error(present.error()));
    if (*present) continue;
    if (before_column) TARNELO_TRY(before_column(column.name));
    std::string sql = "ALTER TABLE conversations ADD COLUMN " + std::string(column.name) + " " + std::string(column.type);
    if (auto r = db.exec(sql); !r) return unexpected(to_shell_error(r.error()));
  }
  return {};
}

// SQLite's own text names no file: say which one, and what stands in the
// place of a companion file SQLite could not open.
ShellError named_failure(const sqlite::Error& error, const std::filesystem::path& path) {
  // Already named by the open's own look at the files.
  if (error.message.find(", where the database keeps its own file") != std::string::npos)
    return local_db_error(error.message);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::filesystem::path companion = path;
    companion += suffix;
    struct stat st {};
    if (::lstat(companion.c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
    const char* what = S_ISDIR(st.st_mode) ? "a folder" : S_ISLNK(st.st_mode) ? "a link" : "not a regular file";
    return local_db_error(error.message + ": " + companion.string() + " is " + what +
                          ", where the database keeps its own file; move it elsewhere and try again");
  }
  return local_db_error(error.message + ": " + path.string());
}

std::mutex clock_mutex;
std::function<base::Timestamp()> clock_override;

ShellError wrong_kind(int column, std::string_view want) {
  return local_db_error("column " + std::to_string(column) + " does not hold " + std::string(want));
}

}  // namespace

ShellError to_shell_error(const sqlite::Error& error) { return local_db_error(error.message); }
ShellError local_db_error(std::string_view text) {
  return contracts::internal_error("local database: " + std::string(text));
}

bool local_db_busy(const ShellError& error) {
  // sqlite3_errstr of SQLITE_BUSY and its extended codes.
  return error.message.starts_with("local database: database is locked");
}

ShellResult<LocalDb> open_local_db(const std::filesystem::path& path, const ColumnStep& before_column) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return unexpected(contracts::error_from_io_text(ec.message()));
  }
  // The conversations are the user's own: a new file is made private before
  // SQLite opens it (its -wal and -shm files take the same mode).
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  sqlite::OpenOptions options;
  options.create = true;
  options.uri = true;
  options.busy_timeout_ms = 5000;
  // On a disk that fills up, a later run still opens the file and reads it:
  // its shared-memory index is kept whole between runs.
  options.keep_wal_files = true;
  auto db = sqlite::Database::open(path, options);
  if (!db) return unexpected(named_failure(db.error(), path));
  // The page size the messaging engine's connection asks for too: its
  // state snapshot of half a megabyte or more is rewritten on every save.
  if (auto r = sqlite::use_page_size(*db, e2e::kLocalDbPageSize); !r) return unexpected(named_failure(r.error(), path));
  if (auto r = db->use_wal(); !r) return unexpected(named_failure(r.error(), path));
  if (auto r = db->exec("PRAGMA foreign_keys = ON"); !r) return unexpected(named_failure(r.error(), path));
  if (auto r = db->exec(kSchema); !r) return unexpected(named_failure(r.error(), path));
  TARNELO_TRY(migrate_columns(*db, before_column));
  return LocalDb{std::make_shared<platform::runtime::Guarded<sqlite::Database>>("local.db lock", std::move(*db))};
}

LocalDb unopened_local_db(const std::filesystem::path& path, ShellError error) {
  LocalDb db;
  db.unopened = std::make_shared<const ShellError>(error);
  db.retry = std::make_shared<LocalDbRetry>();
  db.retry->path = path;
  db.retry->last = db.unopened;
  return db;
}

namespace {

// The connection, or the error of the latest try to open it.
ShellResult<std::shared_ptr<platform::runtime::Guarded<sqlite::Database>>> local_db_connection(const LocalDb& db) {
  if (db.connection) return db.connection;
  if (!db.retry) return unexpected(db.unopened ? *db.unopened : local_db_error("not open"));
  std::lock_guard l(db.retry->mutex);
  if (!db.retry->opened) {
    auto opened = open_local_db(db.retry->path);
    if (!opened) {
      db.retry->last = std::make_shared<const ShellError>(std::move(opened.error()));
      return unexpected(*db.retry->last);
    }
    db.retry->opened = std::move(opened->connection);
  }
  return db.retry->opened;
}

}  // namespace

bool local_db_open(const LocalDb& db) { return local_db_connection(db).has_value(); }

namespace detail {

ShellResult<void> run_on_local_db(const LocalDb& db, const std::function<void(sqlite::Database&)>& body) {
  auto connection = local_db_connection(db);
  TARNELO_TRY(connection);
  auto handle = *connection;  // held for the task's whole run
  auto ran = platform::runtime::blocking_pool().run([&, handle]() -> ShellResult<void> {
    std::optional<std::string> thrown;
    auto held = handle->write([&](sqlite::Database& connection) {
      try {
        body(connection);
      } catch (const std::exception& e) {
        thrown = e.what();
        throw;
      } catch (...) {
        thrown = "unknown exception";
        throw;
      }
    });
    // The lock is marked failed now; this task still ends as a failed one.
    if (thrown) throw std::runtime_error(*thrown);
    if (!held) return unexpected(contracts::internal_error(held.error().name));
    return {};
  });
  if (!ran) return unexpected(contracts::error_from_task(ran.error().text));
  return std::move(*ran);
}

}  // namespace detail

std::string local_db_now() {
  std::function<base::Timestamp()> clock;
  {
    std::lock_guard lock(clock_mutex);
    clock = clock_override;
  }
  return base::format_rfc3339_seconds(clock ? clock() : base::now_utc());
}

void set_local_db_clock(std::function<base::Timestamp()> clock) {
  std::lock_guard lock(clock_mutex);
  clock_override = std::move(clock);
}

sqlite::Result<std::vector<std::string>> read_text_rows(sqlite::Statement& statement) {
  std::vector<std::string> rows;
  for (;;) {
    auto row = statement.step();
    TARNELO_TRY(row);
    if (!*row) return rows;
    // The type first: reading the text converts the stored value.
    bool is_text = statement.column_type(0) == SQLITE_TEXT;
    std::string text = statement.text(0);
    if (!is_text || !base::is_valid_utf8(text))
      return tl::unexpected(sqlite::Error{SQLITE_MISMATCH, SQLITE_MISMATCH, "column 0 does not hold text"});
    rows.push_back(std::move(text));
  }
}

ShellResult<std::string> column_text(const sqlite::Statement& st, int column) {
  // The type first: reading the text converts the stored value.
  bool is_text = st.column_type(column) == SQLITE_TEXT;
  std::string text = st.text(column);
  if (!is_text || !base::is_valid_utf8(text))
    return unexpected(wrong_kind(column, "text"));
  return text;
}

ShellResult<std::optional<std::string>> column_text_or_null(const sqlite::Statement& st, int column) {
  if (st.column_type(column) == SQLITE_NULL) return std::optional<std::string>{};
  auto text = column_text(st, column);
  TARNELO_TRY(text);
  return std::optional<std::string>(std::move(*text));
}

ShellResult<std::int64_t> column_int(const sqlite::Statement& st, int column) {
  if (st.column_type(column) != SQLITE_INTEGER) return unexpected(wrong_kind(column, "integer"));
  return st.int64(column);
}

ShellResult<std::vector<std::uint8_t>> column_blob(const sqlite::Statement& st, int column) {
  if (st.column_type(column) != SQLITE_BLOB) return unexpected(wrong_kind(column, "blob"));
  return st.blob(column);
}


}  // namespace tarnelo::app
