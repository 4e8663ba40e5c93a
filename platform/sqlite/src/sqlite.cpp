/*
 * Turns calls on a connection and its prepared statements into SQLite C API calls, and failures
 * into Error values built by make_error(). Opening first checks what stands at the database's path
 * and beside it, then installs the shared-memory VFS, then connects, in that order. SQL goes
 * either through exec(), or through prepare() or cached() to a Statement that is bound, stepped
 * and read column by column. Transaction works purely through exec() on a borrowed Database
 * pointer, so that Database must stay where it is until the transaction ends.
 */
#include "sqlite/sqlite.hpp"
#include "base/try.hpp"
#include "whole_shm.hpp"

#include <sys/stat.h>

#include <string_view>
#include <thread>

namespace tarnelo::platform::sqlite {

namespace {
// With a connection, the extended code and the text come from its most recent call, so this must
// run before anything else touches it. Without one, rc supplies both. The low byte is the primary
// code: SQLITE_CONSTRAINT_NOTNULL, 1299, gives 1299 & 0xFF = 19, SQLITE_CONSTRAINT.
Error make_error(sqlite3* db, int rc) {
  Error e;
  e.extended = db ? sqlite3_extended_errcode(db) : rc;
  e.code = rc & 0xFF;
  e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return e;
}
}  // namespace

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) {
  o.db_ = nullptr;
  o.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held so far is finalized before its pointer is overwritten, or it would leak
    // and keep the connection from closing fully.
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    o.db_ = nullptr;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Error Statement::error(int rc) const { return make_error(db_, rc); }

Statement& Statement::bind(int i, std::int64_t v) {
  sqlite3_bind_int64(stmt_, i, v);
  return *this;
}
Statement& Statement::bind(int i, std::uint64_t v) {
  // Values above the signed maximum turn negative: 18446744073709551615 is stored as -1, and
  // uint64() casts it back. SQL comparisons and sorting see the negative number.
  sqlite3_bind_int64(stmt_, i, static_cast<std::int64_t>(v));
  return *this;
}
Statement& Statement::bind(int i, double v) {
  sqlite3_bind_double(stmt_, i, v);
  return *this;
}
Statement& Statement::bind(int i, std::string_view t) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before
  // step(). The explicit length means no terminating zero is needed.
  sqlite3_bind_text64(stmt_, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Statement& Statement::bind_blob(int i, std::span<const std::uint8_t> b) {
  // An empty span still binds an empty blob, not NULL.
  static const std::uint8_t kEmpty = 0;
  sqlite3_bind_blob64(stmt_, i, b.empty() ? &kEmpty : b.data(), b.size(), SQLITE_TRANSIENT);
  return *this;
}
Statement& Statement::bind_null(int i) {
  sqlite3_bind_null(stmt_, i);
  return *this;
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is taken before the reset, which ends the failed run so the statement can be stepped
  // again. Its bindings stay.
  Error e = error(rc);
  sqlite3_reset(stmt_);
  return tl::unexpected(std::move(e));
}

// Rows, if the statement yields them, are stepped over and dropped.
Result<void> Statement::run() {
  while (true) {
    auto r = step();
    TARNELO_TRY(r);
    if (!*r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset() keeps bindings; clearing them makes a parameter not bound again read as NULL
  // instead of the previous run's value.
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
int Statement::column_type(int c) const { return sqlite3_column_type(stmt_, c); }
std::int64_t Statement::int64(int c) const { return sqlite3_column_int64(stmt_, c); }
double Statement::real(int c) const { return sqlite3_column_double(stmt_, c); }
std::string Statement::text(int c) const {
  // The text is fetched before its length, because fetching may convert the value: the integer 42
  // becomes "42", and the length is then 2. NULL gives an empty string; text_or_null() tells the
  // two apart.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
  int n = sqlite3_column_bytes(stmt_, c);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}
std::optional<std::string> Statement::text_or_null(int c) const {
  if (is_null(c)) return std::nullopt;
  return text(c);
}
std::vector<std::uint8_t> Statement::blob(int c) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, c));
  int n = sqlite3_column_bytes(stmt_, c);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an
  // empty vector; is_null() distinguishes them.
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}
int Statement::column_count() const { return sqlite3_column_count(stmt_); }

namespace {

// What stands at `path` when it is something SQLite cannot use as its file:
// a FIFO makes its open wait for a writer for ever, a folder or a device
// fails later with a text that names no file.
std::optional<std::string> not_a_file(const std::filesystem::path& path, bool follow) {
  struct stat st {};
  // A path that cannot be examined, most often because nothing is there yet, is no objection:
  // SQLite creates the file or reports its own error.
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) return std::nullopt;
  return S_ISDIR(st.st_mode)   ? "a folder"
         : S_ISLNK(st.st_mode) ? "a link"
         : S_ISFIFO(st.st_mode) ? "a named pipe"
                               : "not a regular file";
}

// The database and the files SQLite keeps beside it are checked before the
// open, which could otherwise hang or fail without saying where.
std::optional<Error> unusable_files(const std::filesystem::path& path) {
  const std::string text = path.string();
  // An in-memory name such as ":memory:" or a "file:" URI is not a plain path to examine, and is
  // recognised by its prefix alone.
  if (text.empty() || text.front() == ':' || std::string_view(text).starts_with("file:")) return std::nullopt;
  auto refuse = [](const std::filesystem::path& at, const std::string& what) {
    return Error{SQLITE_CANTOPEN, SQLITE_CANTOPEN,
                 "unable to open database file: " + at.string() + " is " + what +
                     ", where the database keeps its own file; move it elsewhere and try again"};
  };
  // The database's own name may be a link to a regular file; no_follow is left to SQLite. For
  // app.db the loop then looks at app.db-journal, app.db-wal and app.db-shm without following
  // links, so a link there is refused whatever it points to.
  if (auto what = not_a_file(path, true)) return refuse(path, *what);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::filesystem::path companion = path;
    companion += suffix;
    // (A folder at -shm is no hindrance: SQLite keeps its index beside it.)
    if (auto what = not_a_file(companion, false); what && !(*what == "a folder" && std::string_view(suffix) == "-shm"))
      return refuse(companion, *what);
  }
  return std::nullopt;
}

}  // namespace

Result<Database> Database::open(const std::filesystem::path& path, const OpenOptions& o) {
  if (auto refused = unusable_files(path)) return tl::unexpected(std::move(*refused));
  (void)use_whole_shm_vfs();
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |= o.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // SQLite accepts the create flag only together with read-write, so read_only overrides create.
  if (o.create && !o.read_only) flags |= SQLITE_OPEN_CREATE;
  if (o.uri) flags |= SQLITE_OPEN_URI;
  if (o.no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
  // The null VFS name selects the default one, which is why the VFS is installed before this call.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a connection holding the message, so it is read first and
    // the connection closed after. The handle may also be null, which both calls accept.
    Error e = make_error(db, rc);
    sqlite3_close_v2(db);
    return tl::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  if (o.busy_timeout_ms > 0) sqlite3_busy_timeout(db, o.busy_timeout_ms);
  if (o.keep_wal_files) {
    int keep = 1;
    (void)sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    // The kept -wal is cut to nothing once checkpointed: no frames outlive
    // the close, so a database file put back alone (a backup) never has a
    // newer log replayed onto it.
    (void)sqlite3_exec(db, "PRAGMA journal_size_limit = 0", nullptr, nullptr, nullptr);
  }
  return Database(db);
}

// Cached statements refer to the sqlite3 handle and not to this object, and map nodes keep their
// addresses, so pointers from cached() survive the move.
Database::Database(Database&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) { o.db_ = nullptr; }

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  // Cached statements are finalized before their connection, which leaves pointers from cached()
  // dangling. With sqlite3_close_v2(), a statement still held elsewhere delays the real close
  // until it is finalized.
  cache_.clear();
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<void> Database::exec(std::string_view sql) {
  // sqlite3_exec() needs a terminating zero, which a string_view does not promise. It stops at the
  // first failing statement; earlier ones keep their effect unless a transaction is rolled back.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e = make_error(db_, rc);
    if (msg) {
      e.message = msg;
      sqlite3_free(msg);
    }
    return tl::unexpected(std::move(e));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in the text is compiled, since no tail pointer is asked for.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return tl::unexpected(make_error(db_, rc));
  return Statement(db_, stmt);
}

// The exact text is the key, so two callers with the same SQL share one statement, and the second
// call resets the first caller's run.
Result<Statement*> Database::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    auto s = prepare(sql);
    TARNELO_TRY(s);
    it = cache_.emplace(std::string(sql), std::move(*s)).first;
  } else {
    it->second.reset();
  }
  return &it->second;
}

Result<std::optional<std::int64_t>> Database::query_int(std::string_view sql) {
  auto s = prepare(sql);
  TARNELO_TRY(s);
  auto row = s->step();
  TARNELO_TRY(row);
  // No row and a NULL value both give an empty optional.
  if (!*row || s->is_null(0)) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(s->int64(0));
}

Result<void> Database::use_wal(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // The pragma answers the mode now in force; anything but "wal" (a
    // read-only or in-memory file) is kept as the file allows.
    auto r = query_text("PRAGMA journal_mode = WAL");
    if (r) return {};
    const int primary = r.error().code;
    // The deadline is checked only after a failed try, so even a zero wait makes one attempt.
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
      return tl::unexpected(r.error());
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16 and then 20 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Result<std::optional<std::string>> Database::query_text(std::string_view sql) {
  auto s = prepare(sql);
  TARNELO_TRY(s);
  auto row = s->step();
  TARNELO_TRY(row);
  if (!*row) return std::optional<std::string>();
  return s->text_or_null(0);
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Database::changes() const { return sqlite3_changes(db_); }
Error Database::last_error() const { return make_error(db_, sqlite3_errcode(db_)); }

Result<Transaction> Transaction::begin(Database& db, bool immediate) {
  // IMMEDIATE takes the write lock here, so a busy database shows up now and not at the first
  // write. If BEGIN fails no Transaction exists, and nothing is rolled back.
  auto r = db.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  TARNELO_TRY(r);
  return Transaction(&db);
}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (!db_) return tl::unexpected(Error{SQLITE_MISUSE, SQLITE_MISUSE, "transaction already finished"});
  auto r = db_->exec("COMMIT");
  // Because db_ is kept, the caller may also try commit() again, for instance after SQLITE_BUSY.
  if (!r) return r;  // still open: the destructor rolls back
  db_ = nullptr;
  return {};
}

void Transaction::rollback() {
  // A null db_ means committed, rolled back or moved from, so the destructor then does nothing.
  // The result of ROLLBACK is ignored because SQLite may already have rolled back by itself after
  // an error such as a full disk.
  if (db_) {
    (void)db_->exec("ROLLBACK");
    db_ = nullptr;
  }
}

}  // namespace tarnelo::platform::sqlite
