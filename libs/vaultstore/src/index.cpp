/*
 * Keeps a store's SQLite index: current files, the change journal, chunk lists, stat stamps,
 * conflict copies and a small key/value table. open_index_db prepares the connection and schema,
 * and has to run before anything else here. Functions that take an IndexDb lock its mutex,
 * directly or through a helper, because the connection and its cached statements are shared;
 * helpers that take a bare sq::Database do not lock and rely on the caller's lock and transaction.
 * File rows come back through read_row, which checks stored paths and hashes again, and database
 * errors leave through index_db_error.
 */
#include "vaultstore/index.hpp"

#include "store_internal.hpp"
#include "vaultstore/count.hpp"
#include "base/try.hpp"

#include <contracts/vault_path.hpp>

#include <limits>

namespace tarnelo::vaultstore {

namespace sq = platform::sqlite;

namespace {

constexpr std::string_view kSettings =
    "PRAGMA synchronous = FULL;"
    "PRAGMA foreign_keys = ON;";

// IF NOT EXISTS leaves a table that is already there as it is: a table or index added here reaches
// an existing index.db at its next opening, but a column added to a table does not. Stamps are
// tied to files by path alone, with no foreign key, so code that deletes or moves a files row must
// handle the stamp itself.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS store_meta ("
    " key TEXT PRIMARY KEY,"
    " value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS files ("
    " path TEXT PRIMARY KEY,"
    " size INTEGER NOT NULL,"
    " mod_time INTEGER NOT NULL,"
    " hash TEXT NOT NULL,"
    " rev INTEGER NOT NULL);"
    // The chunk-list prune at each opening looks files up by hash; without
    // this it read the whole table into a list first. An index made by an
    // older program's schema gets it at its next opening, and an older
    // program reads the file as before.
    "CREATE INDEX IF NOT EXISTS files_hash ON files(hash);"
    "CREATE TABLE IF NOT EXISTS journal ("
    " rev INTEGER PRIMARY KEY,"
    " op TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " from_path TEXT,"
    " hash TEXT,"
    " size INTEGER NOT NULL,"
    " at INTEGER NOT NULL,"
    " origin TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS journal_path ON journal(path);"
    "CREATE TABLE IF NOT EXISTS chunks ("
    " file_hash TEXT NOT NULL,"
    " seq INTEGER NOT NULL,"
    " hash TEXT NOT NULL,"
    " size INTEGER NOT NULL,"
    " offset INTEGER NOT NULL,"
    " PRIMARY KEY (file_hash, seq));"
    "CREATE INDEX IF NOT EXISTS chunks_hash ON chunks(hash);"
    "CREATE TABLE IF NOT EXISTS file_stamps ("
    " path TEXT PRIMARY KEY,"
    " size INTEGER NOT NULL,"
    " mtime_ns INTEGER NOT NULL,"
    " ctime_ns INTEGER NOT NULL,"
    " inode INTEGER NOT NULL);"
    // Conflict copies the store made itself (a save caught by a replace),
    // until the sync side has recorded them.
    "CREATE TABLE IF NOT EXISTS conflict_copies ("
    " path TEXT PRIMARY KEY);";

// The LEFT JOIN keeps a file that has no stamp; its columns 5 to 8 are then NULL. read_row takes
// columns by position, so this order has to match in the other row queries.
constexpr std::string_view kRowByPath =
    "SELECT f.path, f.size, f.mod_time, f.hash, f.rev, s.size, s.mtime_ns, s.ctime_ns, s.inode "
    "FROM files f LEFT JOIN file_stamps s ON s.path = f.path WHERE f.path = ?1";
constexpr std::string_view kAllRows = "SELECT path, size, mod_time, hash, rev FROM files ORDER BY path";
// A half-open range rather than LIKE: it can walk the primary key's index, and '%' or '_' in a
// folder name has no special meaning. The bounds come from range_start and range_end.
constexpr std::string_view kRowsUnder =
    "SELECT path, size, mod_time, hash, rev FROM files\nWHERE path >= ?1 AND path < ?2 ORDER BY path";
constexpr std::string_view kAllRowsWithStamps =
    "SELECT f.path, f.size, f.mod_time, f.hash, f.rev, s.size, s.mtime_ns, s.ctime_ns, s.inode "
    "FROM files f LEFT JOIN file_stamps s ON s.path = f.path ORDER BY f.path";
constexpr std::string_view kRowsUnderWithStamps =
    "SELECT f.path, f.size, f.mod_time, f.hash, f.rev, s.size, s.mtime_ns, s.ctime_ns, s.inode "
    "FROM files f LEFT JOIN file_stamps s ON s.path = f.path\nWHERE f.path >= ?1 AND f.path < ?2 ORDER BY f.path";

// Counterpart of saturate_i64 for reading: a negative number in the database becomes 0 instead of
// wrapping to a huge unsigned one.
std::uint64_t read_unsigned(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Reads the five columns of a files row (and, from column 5 on, its stamp).
StoreResult<FileRow> read_row(const sq::Statement& s, bool with_stamp) {
  // A path or hash that no longer passes its check fails the whole row, so callers get an error
  // rather than a half-filled FileRow.
  auto path = row_vault_path(s.text(0));
  TARNELO_TRY(path);
  auto hash = row_file_hash(s.text(3));
  TARNELO_TRY(hash);
  FileRow row{std::move(*path), read_unsigned(s.int64(1)), from_millis(s.int64(2)), std::move(*hash),
              read_unsigned(s.int64(4)), std::nullopt};
  // The stamp's size column is NOT NULL in its table, so a NULL here can only mean that the join
  // found no stamp. The inode is cast rather than clamped: upsert_stamp stores its bits as a
  // signed number, and an inode above the signed range has to come back unchanged.
  if (with_stamp && !s.is_null(5))
    row.stamp = FileStamp{read_unsigned(s.int64(5)), s.int64(6), s.int64(7), static_cast<std::uint64_t>(s.int64(8))};
  return row;
}

// Upper bound, exclusive, for everything below a folder. For "notes" the range runs from "notes/"
// up to "notes0": "notes/a.md" is inside, while "notes.md" sorts before it and "notes2/x" after
// it. The prefix must come without a trailing slash.
std::string range_end(std::string_view prefix) {
  std::string end(prefix);
  end += '0';  // the character after '/'
  return end;
}

// The added slash keeps the folder's own name and siblings that merely begin with it out of the
// range. An empty prefix would give "/", so callers use a query without bounds for the root.
std::string range_start(std::string_view prefix) {
  std::string start(prefix);
  start += '/';
  return start;
}

}  // namespace

StoreError index_db_error(const sq::Error& error) { return disk::store_error("index.db: " + error.message); }

// SQLite integers are signed 64-bit. A plain cast would turn 2^63 into a negative number; here it
// is stored as 9223372036854775807, which keeps comparisons and ordering by size or rev sensible.
std::int64_t saturate_i64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

// Rounds toward zero, so anything finer than a millisecond is lost: 1.9 ms is stored as 1. A time
// that must equal its stored form has to be truncated before it is used.
std::int64_t to_millis(Timestamp t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Timestamp from_millis(std::int64_t ms) {
  // The nanosecond clock holds about ±292 years around 1970.
  constexpr std::int64_t kLimit = 9'000'000'000'000LL;
  // Milliseconds are multiplied by a million on conversion, and 9e12 of them make 9e18 ns, just
  // under the signed 64-bit limit of about 9.22e18. A value beyond the limit on either side
  // becomes the epoch instead of overflowing.
  if (ms > kLimit || ms < -kLimit) return Timestamp{};
  return Timestamp(std::chrono::milliseconds(ms));
}

// Serves files rows as well as journal rows. The path is checked again on the way out, so code
// behind it can rely on the vault path rules even if the database was changed by other means.
StoreResult<std::string> row_vault_path(std::string_view stored) {
  auto p = contracts::check_vault_path(stored);
  if (!p)
    return tl::unexpected(
        disk::store_error("path in journal " + std::string(stored) + ": " + contracts::path_error_text(p.error())));
  return std::move(*p);
}

StoreResult<HashText> row_file_hash(std::string_view stored) {
  // files.hash is NOT NULL, so record_one writes an empty text for a change without a hash. That
  // is a valid row and gives a default HashText, not a parse error.
  if (stored.empty()) return HashText{};
  auto h = contracts::parse_hash_hex(stored);
  if (!h) return tl::unexpected(disk::store_error("hash in journal: " + contracts::store_error_text(h.error())));
  return std::move(*h);
}

StoreResult<sq::Database> open_index_db(const std::filesystem::path& path) {
  // Creates the file when it is missing. A lock held by another connection is waited for up to
  // 5000 ms before a statement fails.
  auto db = sq::Database::open(
      path, sq::OpenOptions{.create = true, .read_only = false, .busy_timeout_ms = 5000, .no_follow = true});
  if (!db) return tl::unexpected(index_db_error(db.error()));
  if (auto r = db->use_wal(); !r) return tl::unexpected(index_db_error(r.error()));
  if (auto r = db->exec(kSettings); !r) return tl::unexpected(index_db_error(r.error()));
  if (auto r = db->exec(kSchema); !r) return tl::unexpected(index_db_error(r.error()));
  // OR IGNORE writes the version only into an index that has none; one already stored is kept.
  auto s = db->cached("INSERT OR IGNORE INTO store_meta(key, value) VALUES ('schema_version', ?1)");
  if (!s) return tl::unexpected(index_db_error(s.error()));
  (*s)->bind(1, "1");
  if (auto r = (*s)->run(); !r) return tl::unexpected(index_db_error(r.error()));
  return std::move(*db);
}

// An absent key gives nullopt and is not an error, which differs from a key stored with an empty
// value. stored_vault_id builds on this to tell an index without an id from a failed read.
StoreResult<std::optional<std::string>> read_meta(IndexDb& index, std::string_view key) {
  std::lock_guard lock(index.mutex);
  auto s = index.db.cached("SELECT value FROM store_meta WHERE key = ?1");
  if (!s) return tl::unexpected(index_db_error(s.error()));
  (*s)->bind(1, key);
  auto row = (*s)->step();
  if (!row) return tl::unexpected(index_db_error(row.error()));
  std::optional<std::string> out;
  if (*row) out = (*s)->text(0);
  (*s)->reset();
  return out;
}

StoreResult<void> write_meta(IndexDb& index, std::string_view key, std::string_view value) {
  std::lock_guard lock(index.mutex);
  auto s = index.db.cached(
      "INSERT INTO store_meta(key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!s) return tl::unexpected(index_db_error(s.error()));
  (*s)->bind(1, key).bind(2, value);
  if (auto r = (*s)->run(); !r) return tl::unexpected(index_db_error(r.error()));
  return {};
}

StoreResult<std::optional<FileRow>> lookup_file_row(IndexDb& index, std::string_view path) {
  std::lock_guard lock(index.mutex);
  auto s = index.db.cached(kRowByPath);
  if (!s) return tl::unexpected(index_db_error(s.error()));
  (*s)->bind(1, path);
  auto step = (*s)->step();
  if (!step) return tl::unexpected(index_db_error(step.error()));
  if (!*step) return std::optional<FileRow>();
  // The row is copied out before the reset, which ends access to its columns. Its error is passed
  // on only afterwards, so a bad row does not leave the shared statement in the middle of a read.
  auto row = read_row(**s, true);
  (*s)->reset();
  TARNELO_TRY(row);
  return std::optional<FileRow>(std::move(*row));
}

StoreResult<std::uint64_t> count_file_rows(IndexDb& index) {
  std::lock_guard lock(index.mutex);
  auto s = index.db.cached("SELECT count(*) FROM files");
  if (!s) return tl::unexpected(index_db_error(s.error()));
  auto row = (*s)->step();
  if (!row) return tl::unexpected(index_db_error(row.error()));
  const std::uint64_t count = *row ? (*s)->uint64(0) : 0;
  (*s)->reset();
  return count;
}

StoreResult<std::vector<FileRow>> list_file_rows(IndexDb& index, std::string_view prefix, bool with_stamps) {
  std::lock_guard lock(index.mutex);
  // Stamps cost a join, so it is made only on request. The unbounded queries have no parameters,
  // which is why the bind below depends on the same test of prefix.
  const std::string_view sql = with_stamps ? (prefix.empty() ? kAllRowsWithStamps : kRowsUnderWithStamps)
                                           : (prefix.empty() ? kAllRows : kRowsUnder);
  auto s = index.db.cached(sql);
  if (!s) return tl::unexpected(index_db_error(s.error()));
  if (!prefix.empty()) (*s)->bind(1, range_start(prefix)).bind(2, range_end(prefix));
  std::vector<FileRow> rows;
  while (true) {
    auto step = (*s)->step();
    if (!step) return tl::unexpected(index_db_error(step.error()));
    if (!*step) break;
    auto row = read_row(**s, with_stamps);
    // One unreadable row fails the whole listing: a shortened list would look to the caller as if
    // files had gone.
    if (!row) {
      (*s)->reset();
      return tl::unexpected(row.error());
    }
    rows.push_back(std::move(*row));
  }
  return rows;
}

StoreResult<bool> has_rows_under(IndexDb& index, std::string_view prefix) {
  std::lock_guard lock(index.mutex);
  auto s = prefix.empty() ? index.db.cached("SELECT COUNT(*) FROM files")
                          : index.db.cached("SELECT 1 FROM files WHERE path >= ?1 AND path < ?2 LIMIT 1");
  if (!s) return tl::unexpected(index_db_error(s.error()));
  if (!prefix.empty()) (*s)->bind(1, range_start(prefix)).bind(2, range_end(prefix));
  auto step = (*s)->step();
  if (!step) return tl::unexpected(index_db_error(step.error()));
  // The count query gives a row even for an empty table, so its number decides. The range query
  // gives a row only when a file exists, so the row itself is the answer.
  bool any = *step && (prefix.empty() ? (*s)->int64(0) > 0 : true);
  (*s)->reset();
  return any;
}

Entry entry_from_row(const FileRow& row) {
  return Entry{row.path, row.hash, row.size, row.mod_time, false, row.rev};
}

// A files row wins over a folder reading. lookup_file_row takes and releases the mutex itself, so
// the lock below comes only after it has returned.
StoreResult<std::optional<Entry>> entry_for_path(IndexDb& index, std::string_view path) {
  if (!path.empty()) {
    auto row = lookup_file_row(index, path);
    TARNELO_TRY(row);
    if (*row) return std::optional<Entry>(entry_from_row(**row));
  }
  // A folder: the latest time and highest rev of the files below it, read in
  // one aggregate rather than row by row.
  std::lock_guard lock(index.mutex);
  auto s = path.empty()
               ? index.db.cached("SELECT COUNT(*), MAX(mod_time), MAX(rev) FROM files")
               : index.db.cached("SELECT COUNT(*), MAX(mod_time), MAX(rev) FROM files WHERE path >= ?1 AND path < ?2");
  if (!s) return tl::unexpected(index_db_error(s.error()));
  if (!path.empty()) (*s)->bind(1, range_start(path)).bind(2, range_end(path));
  auto step = (*s)->step();
  if (!step) return tl::unexpected(index_db_error(step.error()));
  // An aggregate without GROUP BY gives one row even when nothing matches, with count 0 and NULL
  // maxima; the maxima are read only when count is above 0. Files with rev 4 at 1000 ms and rev 9
  // at 500 ms make a folder with rev 9 at 1000 ms.
  const std::int64_t count = *step ? (*s)->int64(0) : 0;
  Entry e{std::string(path), contracts::empty_content_hash(), 0, Timestamp{}, true, 0};
  if (count > 0) {
    const Timestamp latest = from_millis((*s)->int64(1));
    if (latest > e.mod_time) e.mod_time = latest;
    e.rev = read_unsigned((*s)->int64(2));
  }
  (*s)->reset();
  // Folders are not stored, so one without files does not exist and gives nullopt. The root is the
  // exception: it gets an entry even in an empty store.
  if (count == 0 && !path.empty()) return std::optional<Entry>();
  return std::optional<Entry>(std::move(e));
}

namespace {

// Inserts one chunk list inside an open transaction, unless one is stored.
tl::expected<void, sq::Error> insert_chunk_list(sq::Database& db, const HashText& file_hash,
                                                const std::vector<contracts::ChunkRef>& chunks) {
  // Lists are keyed by the content hash, so files with equal content share one. A single row
  // counts as proof that the whole list is there, so a list must be written completely or not at
  // all; the caller's transaction sees to that.
  auto exists = db.cached("SELECT 1 FROM chunks WHERE file_hash = ?1 LIMIT 1");
  TARNELO_TRY(exists);
  (*exists)->bind(1, file_hash.str());
  auto found = (*exists)->step();
  TARNELO_TRY(found);
  (*exists)->reset();
  if (*found) return {};
  auto ins = db.cached("INSERT INTO chunks(file_hash, seq, hash, size, offset) VALUES (?1, ?2, ?3, ?4, ?5)");
  TARNELO_TRY(ins);
  std::int64_t offset = 0;
  std::int64_t seq = 0;
  for (const auto& c : chunks) {
    const std::int64_t size = saturate_i64(c.size);
    (*ins)->reset();
    (*ins)->bind(1, file_hash.str()).bind(2, seq++).bind(3, c.hash.str()).bind(4, size).bind(5, offset);
    if (auto r = (*ins)->run(); !r) return r;
    // Tests before adding, because signed overflow is undefined in C++. Sizes 100, 50 and 30 get
    // offsets 0, 100 and 150; a sum past the maximum stays at the maximum.
    offset = offset > std::numeric_limits<std::int64_t>::max() - size ? std::numeric_limits<std::int64_t>::max()
                                                                      : offset + size;
  }
  return {};
}

}  // namespace

StoreResult<void> record_chunk_list(IndexDb& index, const HashText& file_hash,
                                    const std::vector<contracts::ChunkRef>& chunks) {
  std::lock_guard lock(index.mutex);
  auto tx = sq::Transaction::begin(index.db, false);
  if (!tx) return tl::unexpected(index_db_error(tx.error()));
  if (auto r = insert_chunk_list(index.db, file_hash, chunks); !r) return tl::unexpected(index_db_error(r.error()));
  if (auto r = tx->commit(); !r) return tl::unexpected(index_db_error(r.error()));
  return {};
}

// All lists and stamps share one transaction, so a scan pays for one synced commit instead of one
// per file. A failure at any item returns before the commit. With nothing to record it touches
// neither lock nor database.
StoreResult<void> record_scan_extras(IndexDb& index, const std::vector<ChunkListToRecord>& lists,
                                     const std::vector<StampToRecord>& stamps) {
  if (lists.empty() && stamps.empty()) return {};
  std::lock_guard lock(index.mutex);
  auto tx = sq::Transaction::begin(index.db, false);
  if (!tx) return tl::unexpected(index_db_error(tx.error()));
  for (const auto& l : lists)
    if (auto r = insert_chunk_list(index.db, l.hash, l.chunks); !r) return tl::unexpected(index_db_error(r.error()));
  for (const auto& st : stamps)
    if (auto r = upsert_stamp(index.db, st.path, st.stamp); !r) return tl::unexpected(index_db_error(r.error()));
  if (auto r = tx->commit(); !r) return tl::unexpected(index_db_error(r.error()));
  return {};
}

// Takes no lock and opens no transaction: record_scan_extras and record_one call it inside theirs.
// It returns the raw SQLite error so that the outermost caller adds the index.db prefix once.
tl::expected<void, sq::Error> upsert_stamp(sq::Database& db, std::string_view path, const FileStamp& stamp) {
  auto s = db.cached(
      "INSERT INTO file_stamps(path, size, mtime_ns, ctime_ns, inode) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(path) DO UPDATE SET size = excluded.size, mtime_ns = excluded.mtime_ns, "
      "ctime_ns = excluded.ctime_ns, inode = excluded.inode");
  TARNELO_TRY(s);
  (*s)->bind(1, path)
      .bind(2, saturate_i64(stamp.size))
      .bind(3, stamp.mtime_ns)
      .bind(4, stamp.ctime_ns)
      .bind(5, static_cast<std::int64_t>(stamp.inode));
  return (*s)->run();
}

namespace {

// One statement over each path, in one transaction.
StoreResult<void> for_each_conflict_copy(IndexDb& index, std::string_view sql, const std::vector<std::string>& paths) {
  // The statement must take the path as its only parameter. Both statements passed in tolerate
  // repeats: noting a known path is ignored, and forgetting an unknown one deletes nothing.
  if (paths.empty()) return {};
  std::lock_guard lock(index.mutex);
  auto tx = sq::Transaction::begin(index.db, false);
  if (!tx) return tl::unexpected(index_db_error(tx.error()));
  for (const auto& path : paths) {
    auto s = index.db.cached(sql);
    if (!s) return tl::unexpected(index_db_error(s.error()));
    (*s)->bind(1, path);
    if (auto r = (*s)->run(); !r) return tl::unexpected(index_db_error(r.error()));
  }
  if (auto r = tx->commit(); !r) return tl::unexpected(index_db_error(r.error()));
  return {};
}

}  // namespace

StoreResult<void> note_conflict_copies(IndexDb& index, const std::vector<std::string>& paths) {
  return for_each_conflict_copy(index, "INSERT OR IGNORE INTO conflict_copies(path) VALUES (?1)", paths);
}

StoreResult<std::vector<std::string>> list_conflict_copies(IndexDb& index) {
  std::lock_guard lock(index.mutex);
  auto s = index.db.cached("SELECT path FROM conflict_copies ORDER BY path");
  if (!s) return tl::unexpected(index_db_error(s.error()));
  std::vector<std::string> out;
  for (;;) {
    auto row = (*s)->step();
    if (!row) {
      (*s)->reset();
      return tl::unexpected(index_db_error(row.error()));
    }
    if (!*row) break;
    // A path that fails the check is left out and the listing goes on, unlike list_file_rows,
    // where a bad row is an error.
    if (auto path = contracts::check_vault_path((*s)->text(0))) out.push_back(std::move(*path));
  }
  (*s)->reset();
  return out;
}

StoreResult<void> forget_conflict_copies(IndexDb& index, const std::vector<std::string>& paths) {
  return for_each_conflict_copy(index, "DELETE FROM conflict_copies WHERE path = ?1", paths);
}

}  // namespace tarnelo::vaultstore
