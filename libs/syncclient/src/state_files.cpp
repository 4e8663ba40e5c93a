/*
 * Records which revision and hash each path has, and the ordered chunks that make up its content.
 * Changes arrive as a list of variants and are applied in one transaction, each by the
 * apply_change overload for its type. Reads fetch raw column values inside a database task, and
 * most convert and check them afterwards. The files and chunks tables are tied together only by
 * the path, so the code here keeps them in step.
 */
#include "syncclient/state_files.hpp"

#include "state_sql.hpp"
#include "base/try.hpp"

namespace tarnelo::syncclient {

using namespace detail;

namespace {

struct RawFileRow {
  std::string path;
  std::int64_t rev = 0;
  std::string hash;
};

struct RawChunkRow {
  std::string hash;
  std::int64_t size = 0;
};

// Shared by the single and the full read, so a stored hash meets the same check in both. Revisions
// go in through stored_u64 and must come out through read_u64, because SQLite integers are signed.
SyncResult<FileState> checked_state(std::int64_t rev, std::string_view hash) {
  auto h = checked_stored_hash(hash);
  TARNELO_TRY(h);
  return FileState{read_u64(rev), std::move(*h)};
}

// Touches only the files row. Chunks of the path stay as they are, so new content needs a
// SetChunks as well.
SyncResult<void> apply_change(Database& db, const SetFile& c) {
  auto s = prepare(db,
                   "INSERT INTO files(path, rev, hash) VALUES (?1, ?2, ?3) ON CONFLICT(path) DO UPDATE SET rev = "
                   "excluded.rev, hash = excluded.hash");
  TARNELO_TRY(s);
  s->bind(1, c.path).bind(2, stored_u64(c.rev)).bind(3, c.hash.str());
  return run(*s);
}

SyncResult<void> delete_rows(Database& db, std::string_view sql, const std::string& path) {
  auto s = prepare(db, sql);
  TARNELO_TRY(s);
  s->bind(1, path);
  return run(*s);
}

// Clears both tables, since chunk rows left behind would still be found by locate_chunk. The two
// deletes are atomic only through the transaction of the caller.
SyncResult<void> apply_change(Database& db, const Forget& c) {
  if (auto r = delete_rows(db, "DELETE FROM files WHERE path = ?1", c.path); !r) return r;
  return delete_rows(db, "DELETE FROM chunks WHERE path = ?1", c.path);
}

// Replaces the whole list. The old rows go first, so a shorter list leaves no tail of earlier
// chunks, and an empty list just removes them.
SyncResult<void> apply_change(Database& db, const SetChunks& c) {
  if (auto r = delete_rows(db, "DELETE FROM chunks WHERE path = ?1", c.path); !r) return r;
  if (c.chunks.empty()) return {};
  // One statement per change, reused for every chunk.
  auto s = prepare(db, "INSERT INTO chunks(path, seq, hash, size) VALUES (?1, ?2, ?3, ?4)");
  TARNELO_TRY(s);
  std::int64_t seq = 0;
  for (const auto& chunk : c.chunks) {
    // A statement that has been stepped must be reset before SQLite accepts new bindings, so this
    // comes ahead of the binds on every round.
    s->reset();
    // seq starts at 0 and rises by one for each chunk. chunks_of_path sorts by it and locate_chunk
    // sums over it, so it must follow the order of the content.
    s->bind(1, c.path).bind(2, seq++).bind(3, chunk.hash.str()).bind(4, stored_u64(chunk.size));
    if (auto r = run(*s); !r) return r;
  }
  return {};
}

}  // namespace

// An unknown path is a success holding an empty optional; an error means that the query or the
// check of the stored hash failed.
SyncResult<std::optional<FileState>> file_state(const SyncState& state, std::string_view path) {
  struct Raw {
    std::int64_t rev;
    std::string hash;
  };
  auto raw = run_db_task(state, [path = std::string(path)](Database& db) -> SyncResult<std::optional<Raw>> {
    auto s = prepare(db, "SELECT rev, hash FROM files WHERE path = ?1");
    TARNELO_TRY(s);
    s->bind(1, path);
    auto row = step(*s);
    TARNELO_TRY(row);
    if (!*row) return std::optional<Raw>();
    auto rev = column_int(*s, 0);
    TARNELO_TRY(rev);
    auto hash = column_text(*s, 1);
    TARNELO_TRY(hash);
    return std::optional<Raw>(Raw{*rev, std::move(*hash)});
  });
  TARNELO_TRY(raw);
  if (!*raw) return std::optional<FileState>();
  auto checked = checked_state((*raw)->rev, (*raw)->hash);
  TARNELO_TRY(checked);
  return std::optional<FileState>(std::move(*checked));
}

// A single row with a bad path or hash fails the whole call, so a caller never gets a partial map.
SyncResult<std::map<std::string, FileState>> all_file_states(const SyncState& state) {
  auto rows = run_db_task(state, [](Database& db) -> SyncResult<std::vector<RawFileRow>> {
    auto s = prepare(db, "SELECT path, rev, hash FROM files");
    TARNELO_TRY(s);
    std::vector<RawFileRow> out;
    while (true) {
      auto row = step(*s);
      TARNELO_TRY(row);
      if (!*row) break;
      auto path = column_text(*s, 0);
      TARNELO_TRY(path);
      auto rev = column_int(*s, 1);
      TARNELO_TRY(rev);
      auto hash = column_text(*s, 2);
      TARNELO_TRY(hash);
      out.push_back(RawFileRow{std::move(*path), *rev, std::move(*hash)});
    }
    return out;
  });
  TARNELO_TRY(rows);
  std::map<std::string, FileState> states;
  for (const auto& row : *rows) {
    auto path = checked_stored_path(row.path);
    TARNELO_TRY(path);
    auto checked = checked_state(row.rev, row.hash);
    TARNELO_TRY(checked);
    // Two stored spellings of one normal form: the later row wins.
    states.insert_or_assign(std::move(*path), std::move(*checked));
  }
  return states;
}

// Counts rows without checking them, so it can exceed the size of the map from all_file_states,
// where two spellings of a path fall together.
SyncResult<std::uint64_t> count_file_states(const SyncState& state) {
  auto n = run_db_task(state, [](Database& db) -> SyncResult<std::int64_t> {
    auto s = prepare(db, "SELECT count(*) FROM files");
    TARNELO_TRY(s);
    auto row = step(*s);
    TARNELO_TRY(row);
    if (!*row) return 0;
    return column_int(*s, 0);
  });
  TARNELO_TRY(n);
  return read_u64(*n);
}

// Changes apply in list order, and all are undone if one fails. A Forget followed by a SetFile for
// the same path leaves the file recorded; the other way round leaves nothing. An empty list
// returns without touching the database.
SyncResult<void> record_file_state(const SyncState& state, std::vector<FileStateChange> changes) {
  if (changes.empty()) return {};
  return run_db_task(state, [changes = std::move(changes)](Database& db) {
    return in_transaction(db, [&]() -> SyncResult<void> {
      for (const auto& change : changes) {
        auto r = std::visit([&](const auto& c) { return apply_change(db, c); }, change);
        if (!r) return r;
      }
      return {};
    });
  });
}

// A path with no chunk rows gives an empty list, not an error, so this result alone does not tell
// whether the path is known.
SyncResult<std::vector<contracts::ChunkRef>> chunks_of_path(const SyncState& state, std::string_view path) {
  auto rows = run_db_task(state, [path = std::string(path)](Database& db) -> SyncResult<std::vector<RawChunkRow>> {
    auto s = prepare(db, "SELECT hash, size FROM chunks WHERE path = ?1 ORDER BY seq");
    TARNELO_TRY(s);
    s->bind(1, path);
    std::vector<RawChunkRow> out;
    while (true) {
      auto row = step(*s);
      TARNELO_TRY(row);
      if (!*row) break;
      auto hash = column_text(*s, 0);
      TARNELO_TRY(hash);
      auto size = column_int(*s, 1);
      TARNELO_TRY(size);
      out.push_back(RawChunkRow{std::move(*hash), *size});
    }
    return out;
  });
  TARNELO_TRY(rows);
  std::vector<contracts::ChunkRef> chunks;
  chunks.reserve(rows->size());
  for (const auto& row : *rows) {
    auto hash = checked_stored_hash(row.hash);
    TARNELO_TRY(hash);
    chunks.push_back(contracts::ChunkRef{std::move(*hash), read_u64(row.size)});
  }
  return chunks;
}

SyncResult<std::vector<ChunkLocation>> locate_chunk(const SyncState& state, std::string_view hash) {
  return run_db_task(state, [hash = std::string(hash)](Database& db) -> SyncResult<std::vector<ChunkLocation>> {
    // The offset is the sum of the sizes before the chunk in its own file,
    // read through the (path, seq) key; the hash lookup uses chunks_hash.
    auto s = prepare(db,
                     "SELECT c.path, c.size, (SELECT COALESCE(SUM(o.size), 0) FROM chunks o\n"
                     "                       WHERE o.path = c.path AND o.seq < c.seq)\n"
                     "                     FROM chunks c WHERE c.hash = ?1 LIMIT 8");
    TARNELO_TRY(s);
    s->bind(1, hash);
    std::vector<ChunkLocation> out;
    while (true) {
      auto row = step(*s);
      TARNELO_TRY(row);
      if (!*row) break;
      auto path = column_text(*s, 0);
      TARNELO_TRY(path);
      auto size = column_int(*s, 1);
      TARNELO_TRY(size);
      auto offset = column_int(*s, 2);
      TARNELO_TRY(offset);
      out.push_back(ChunkLocation{std::move(*path), *size, *offset});
    }
    return out;
  });
}

}  // namespace tarnelo::syncclient
