// A thin RAII layer over SQLite: one connection, prepared statements with
// typed binding and reading, and transactions that roll back unless
// committed. Errors are values carrying SQLite's own message.
//
// A Database is one connection and is not thread-safe: its owner keeps it
// behind a mutex (every database file of the program has exactly one
// connection). Statements borrow the connection and must not outlive it.
#pragma once

#include <sqlite3.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::platform::sqlite {

struct Error {
  int code = SQLITE_ERROR;  // primary result code
  int extended = SQLITE_ERROR;
  std::string message;      // sqlite3_errmsg or our own text
};

template <class T>
using Result = tl::expected<T, Error>;

class Database;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQL ("?1").
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::uint64_t value);  // stored as a signed 64-bit value
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);
  Statement& bind_null(int index);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // true: a row is ready; false: done.
  Result<bool> step();
  // Steps to the end, for statements without rows.
  Result<void> run();
  void reset();

  bool is_null(int column) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int column) const;
  std::int64_t int64(int column) const;
  std::uint64_t uint64(int column) const { return static_cast<std::uint64_t>(int64(column)); }
  double real(int column) const;
  std::string text(int column) const;
  std::optional<std::string> text_or_null(int column) const;
  std::vector<std::uint8_t> blob(int column) const;
  int column_count() const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error error(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

struct OpenOptions {
  bool create = true;
  bool read_only = false;
  int busy_timeout_ms = 0;
  bool uri = false;  // accept "file:" URIs as the path
  // Refuse a path that passes through a symbolic link anywhere
  // (SQLITE_CANTOPEN_SYMLINK), the file's own name included.
  bool no_follow = false;
  // A WAL database's -wal and -shm files stay when this connection is the
  // last to close, with the blocks they hold: the next open, on a disk that
  // filled up meanwhile, finds its shared-memory index whole instead of
  // having to allocate it again, and can read. Every connection to the file
  // must ask it, since the last one to close decides. The -wal is cut to
  // nothing at each checkpoint's restart and at the close.
  bool keep_wal_files = false;
};

class Database {
 public:
  static Result<Database> open(const std::filesystem::path& path, const OpenOptions& options = {});

  Database() = default;
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  bool is_open() const { return db_ != nullptr; }
  void close();

  // Runs one or more statements without results.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // The statement is kept prepared for the connection's life and reset before
  // it is handed out again.
  Result<Statement*> cached(std::string_view sql);
  // The first column of the first row, if any.
  Result<std::optional<std::int64_t>> query_int(std::string_view sql);
  Result<std::optional<std::string>> query_text(std::string_view sql);

  // Switches the file to write-ahead logging. The switch reads the header and
  // then upgrades to a write, and SQLite does not call the busy handler for
  // an upgrade, so two processes opening a new file at once could see
  // "database is locked": it is retried here until `wait` has passed.
  Result<void> use_wal(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

  std::int64_t last_insert_rowid() const;
  int changes() const;
  sqlite3* raw() const { return db_; }
  Error last_error() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::map<std::string, Statement, std::less<>> cache_;
};

// BEGIN (IMMEDIATE by default) … COMMIT; rolls back when destroyed uncommitted.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db, bool immediate = true);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Result<void> commit();
  void rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace tarnelo::platform::sqlite
