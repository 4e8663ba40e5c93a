/*
 * Records changes to the store and reads them back in rev order. record_changes numbers a batch
 * and passes each change to record_one, which appends it to the journal and applies it to files
 * and file_stamps; one transaction covers the batch, so the three tables move together. An origin
 * is stored as JSON text, written by encode_origin and checked strictly by decode_origin when
 * read_journal_page loads a page. Readers follow the journal by passing the last rev they have
 * seen.
 */
#include "vaultstore/journal.hpp"

#include "store_internal.hpp"

#include "base/json.hpp"
#include "base/try.hpp"

#include <nlohmann/json.hpp>

namespace tarnelo::vaultstore {

namespace sq = platform::sqlite;

namespace {

// Used only for the error text in origin_kind; which words are accepted is decided by
// contracts::from_word. A kind added there has to be added here too, or the message will not list
// it.
constexpr std::string_view kKindWords[] = {"device", "peer", "job", "replica", "local", "access"};

tl::expected<void, sq::Error> delete_row(sq::Database& db, std::string_view path) {
  auto s = db.cached("DELETE FROM files WHERE path = ?1");
  TARNELO_TRY(s);
  (*s)->bind(1, path);
  if (auto r = (*s)->run(); !r) return r;
  // No foreign key removes the stamp along with the file. One left behind would be joined to the
  // next file recorded at this path. Deleting a path that has no row is not an error.
  auto t = db.cached("DELETE FROM file_stamps WHERE path = ?1");
  TARNELO_TRY(t);
  (*t)->bind(1, path);
  return (*t)->run();
}

// Needs the caller's lock and transaction, since it writes up to three tables. For a rename of
// a.md to b.md at rev 7 it adds journal row 7, reads the stamp of a.md, deletes both rows of a.md,
// then writes b.md with rev 7 and that stamp.
tl::expected<void, sq::Error> record_one(sq::Database& db, const NewChange& c, std::uint64_t rev, std::int64_t at_ms,
                                         const std::string& origin) {
  auto ins = db.cached(
      "INSERT INTO journal(rev, op, path, from_path, hash, size, at, origin) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  TARNELO_TRY(ins);
  (*ins)->bind(1, saturate_i64(rev)).bind(2, contracts::word_of(c.op)).bind(3, c.path);
  if (c.from_path) (*ins)->bind(4, *c.from_path);
  else (*ins)->bind_null(4);
  if (c.hash) (*ins)->bind(5, c.hash->str());
  else (*ins)->bind_null(5);
  (*ins)->bind(6, saturate_i64(c.size)).bind(7, at_ms).bind(8, origin);
  if (auto r = (*ins)->run(); !r) return r;

  // A delete keeps its journal row, the only trace of the file from here on, and needs none of the
  // steps below.
  if (c.op == ChangeOp::Delete) return delete_row(db, c.path);

  std::optional<FileStamp> moved_stamp;
  if (c.from_path) {
    // A moved file keeps what the rescan knew of it (a folder move leaves the
    // files' own inodes and ctimes alone).
    if (c.op == ChangeOp::Rename && !c.stamp) {
      // Has to come before delete_row, which removes the stamp being read. Only a rename without a
      // stamp of its own takes the old one over.
      auto q = db.cached("SELECT size, mtime_ns, ctime_ns, inode FROM file_stamps WHERE path = ?1");
      TARNELO_TRY(q);
      (*q)->bind(1, *c.from_path);
      auto row = (*q)->step();
      TARNELO_TRY(row);
      if (*row)
        moved_stamp = FileStamp{static_cast<std::uint64_t>((*q)->int64(0)), (*q)->int64(1), (*q)->int64(2),
                                static_cast<std::uint64_t>((*q)->int64(3))};
      (*q)->reset();
    }
    // Deletes the old path before writing the new one. If both are the same path, the row is
    // simply written again; in the opposite order it would be lost.
    if (auto r = delete_row(db, *c.from_path); !r) return r;
  }
  // An upsert, so a path has one row that carries the rev of its latest change. A missing hash is
  // NULL in the journal but an empty text here, because this column is NOT NULL.
  auto up = db.cached(
      "INSERT INTO files(path, size, mod_time, hash, rev) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(path) DO UPDATE SET size = excluded.size, "
      "mod_time = excluded.mod_time, hash = excluded.hash, "
      "rev = excluded.rev");
  TARNELO_TRY(up);
  (*up)->bind(1, c.path)
      .bind(2, saturate_i64(c.size))
      .bind(3, to_millis(c.mod_time))
      .bind(4, c.hash ? c.hash->str() : std::string())
      .bind(5, saturate_i64(rev));
  if (auto r = (*up)->run(); !r) return r;

  // A stamp given with the change wins over the one carried from the old path.
  const std::optional<FileStamp>& stamp = c.stamp ? c.stamp : moved_stamp;
  if (stamp) return upsert_stamp(db, c.path, *stamp);
  // Without a stamp the next rescan hashes the file once more.
  auto del = db.cached("DELETE FROM file_stamps WHERE path = ?1");
  TARNELO_TRY(del);
  (*del)->bind(1, c.path);
  return (*del)->run();
}

}  // namespace

tl::expected<OriginKind, std::string> origin_kind(std::string_view word) {
  if (auto k = contracts::from_word<OriginKind>(word)) return *k;
  return tl::unexpected("unknown variant `" + std::string(word) + "`, expected " +
                        base::json::one_of(kKindWords, std::size(kKindWords)));
}

// Kinds with a payload become an object with one key, such as {"job":"nightly"}; the others become
// a bare JSON string such as "local". dump() throws on text that is not valid UTF-8, and the catch
// turns that into a StoreError.
StoreResult<std::string> encode_origin(const ChangeOrigin& origin) {
  try {
    const std::string word(contracts::word_of(origin.kind));
    switch (origin.kind) {
      case OriginKind::Device:
      case OriginKind::Peer: {
        nlohmann::json j = nlohmann::json::object();
        j[word] = origin.id.str();
        return j.dump();
      }
      case OriginKind::Job: {
        nlohmann::json j = nlohmann::json::object();
        j[word] = origin.job;
        return j.dump();
      }
      default:
        return nlohmann::json(word).dump();
    }
  } catch (const std::exception& e) {
    return tl::unexpected(disk::store_error(std::string("origin: ") + e.what()));
  }
}

tl::expected<ChangeOrigin, std::string> decode_origin(std::string_view text) {
  auto node = base::json::parse(text);
  if (!node) return tl::unexpected(node.error().text());
  if (node->is_string()) {
    auto kind = origin_kind(node->str);
    TARNELO_TRY(kind);
    // Each kind has exactly one accepted form. A bare "device" lacks its id and is refused here;
    // {"local":"x"} carries a payload it cannot have and is refused further down.
    if (*kind == OriginKind::Device || *kind == OriginKind::Peer || *kind == OriginKind::Job)
      return tl::unexpected(std::string("invalid type: unit variant, expected newtype variant"));
    return ChangeOrigin{*kind, {}, {}};
  }
  if (!node->is_object()) return tl::unexpected("invalid type: " + base::json::describe_unexpected(*node) +
                                                ", expected an origin");
  if (node->members.size() != 1)
    return tl::unexpected("invalid length " + std::to_string(node->members.size()) +
                          ", expected map with a single key");
  const auto& member = node->members.front();
  auto kind = origin_kind(member.key);
  TARNELO_TRY(kind);
  if (*kind != OriginKind::Device && *kind != OriginKind::Peer && *kind != OriginKind::Job)
    return tl::unexpected(std::string("invalid type: newtype variant, expected unit variant"));
  if (!member.value.is_string())
    return tl::unexpected("invalid type: " + base::json::describe_unexpected(member.value) +
                          ", expected a string");
  // A job id is taken as plain text, while device and peer ids have to parse as a Ulid.
  if (*kind == OriginKind::Job) return ChangeOrigin::job_id(member.value.str);
  auto id = contracts::Ulid::parse(member.value.str);
  if (!id) return tl::unexpected(contracts::id_error_text(id.error()));
  return ChangeOrigin{*kind, *id, {}};
}

StoreResult<std::vector<Change>> record_changes(IndexDb& index, const std::vector<NewChange>& changes) {
  std::vector<Change> out;
  if (changes.empty()) return out;
  // Cut to milliseconds, the precision of the journal column, so the changes returned here carry
  // the same time that read_journal_page gives later. The whole batch shares it.
  const Timestamp at = base::truncate_millis(base::now_utc());
  const std::int64_t at_ms = to_millis(at);
  std::vector<std::string> origins;
  origins.reserve(changes.size());
  // Encoding can fail, so it is done for the whole batch before the lock and the transaction; a
  // bad origin then leaves the database untouched.
  for (const auto& c : changes) {
    auto o = encode_origin(c.origin);
    TARNELO_TRY(o);
    origins.push_back(std::move(*o));
  }

  std::lock_guard lock(index.mutex);
  auto tx = sq::Transaction::begin(index.db, false);
  if (!tx) return tl::unexpected(index_db_error(tx.error()));
  // Read under the same lock and transaction as the inserts, so no other change recorded through
  // this index can take the same numbers. With a highest rev of 41, three changes get 42, 43 and
  // 44; an empty journal starts at 1.
  auto base_q = index.db.cached("SELECT COALESCE(MAX(rev), 0) FROM journal");
  if (!base_q) return tl::unexpected(index_db_error(base_q.error()));
  auto step = (*base_q)->step();
  if (!step) return tl::unexpected(index_db_error(step.error()));
  const std::int64_t base_signed = *step ? (*base_q)->int64(0) : 0;
  (*base_q)->reset();
  const std::uint64_t base = base_signed < 0 ? 0 : static_cast<std::uint64_t>(base_signed);

  out.reserve(changes.size());
  for (std::size_t k = 0; k < changes.size(); ++k) {
    const NewChange& c = changes[k];
    const std::uint64_t rev = base + k + 1;
    if (auto r = record_one(index.db, c, rev, at_ms, origins[k]); !r) return tl::unexpected(index_db_error(r.error()));
    out.push_back(Change{c.op, rev, c.path, c.from_path, c.hash, c.size, at, c.origin});
  }
  // The list is handed out only after the commit, so a caller does not see revs that were not
  // stored.
  if (auto r = tx->commit(); !r) return tl::unexpected(index_db_error(r.error()));
  return out;
}

StoreResult<JournalPage> read_journal_page(IndexDb& index, std::uint64_t since, std::uint64_t limit) {
  std::lock_guard lock(index.mutex);
  JournalPage page;
  {
    auto q = index.db.cached("SELECT MAX(rev) FROM journal");
    if (!q) return tl::unexpected(index_db_error(q.error()));
    auto step = (*q)->step();
    if (!step) return tl::unexpected(index_db_error(step.error()));
    if (*step && !(*q)->is_null(0) && (*q)->int64(0) > 0) page.latest_rev = static_cast<std::uint64_t>((*q)->int64(0));
    (*q)->reset();
  }
  // Strictly above since, lowest first: with since 10 and limit 5 it gives at most five changes,
  // and latest_rev, read under the same lock, shows whether more follow. Both numbers are clamped
  // because a plain cast could make the limit negative, which SQLite takes as no limit.
  auto q = index.db.cached(
      "SELECT rev, op, path, from_path, hash, size, at, origin FROM journal "
      "WHERE rev > ?1 ORDER BY rev LIMIT ?2");
  if (!q) return tl::unexpected(index_db_error(q.error()));
  (*q)->bind(1, saturate_i64(since)).bind(2, saturate_i64(limit));
  sq::Statement& s = **q;
  while (true) {
    auto step = s.step();
    if (!step) return tl::unexpected(index_db_error(step.error()));
    if (!*step) break;
    Change c;
    const std::int64_t rev = s.int64(0);
    c.rev = rev < 0 ? 0 : static_cast<std::uint64_t>(rev);
    const std::string op = s.text(1);
    auto parsed_op = contracts::from_word<ChangeOp>(op);
    // Each early exit for a bad row goes through here. The statement is cached and shared, and
    // without the reset it would keep its read open, which also holds back checkpoints of the
    // write-ahead log.
    auto fail = [&](StoreError e) {
      s.reset();
      return tl::unexpected(std::move(e));
    };
    if (!parsed_op) return fail(disk::store_error("op in journal: " + op));
    c.op = *parsed_op;
    auto path = row_vault_path(s.text(2));
    if (!path) return fail(path.error());
    c.path = std::move(*path);
    if (auto from = s.text_or_null(3)) {
      auto p = row_vault_path(*from);
      if (!p) return fail(p.error());
      c.from_path = std::move(*p);
    }
    // A NULL hash leaves the field unset; a hash that is present has to parse, or the whole page
    // fails.
    if (auto hash = s.text_or_null(4)) {
      auto h = contracts::parse_hash_hex(*hash);
      if (!h) return fail(disk::store_error("hash in journal: " + contracts::store_error_text(h.error())));
      c.hash = std::move(*h);
    }
    const std::int64_t size = s.int64(5);
    c.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    c.at = from_millis(s.int64(6));
    auto origin = decode_origin(s.text(7));
    if (!origin) return fail(disk::store_error("origin in journal: " + origin.error()));
    c.origin = std::move(*origin);
    page.changes.push_back(std::move(c));
  }
  return page;
}

StoreResult<std::uint64_t> latest_journal_rev(IndexDb& index) {
  std::lock_guard lock(index.mutex);
  auto q = index.db.cached("SELECT MAX(rev) FROM journal");
  if (!q) return tl::unexpected(index_db_error(q.error()));
  auto step = (*q)->step();
  if (!step) return tl::unexpected(index_db_error(step.error()));
  std::uint64_t latest = 0;
  // MAX over an empty journal gives one row holding NULL, so the result stays 0, which is below
  // the first rev ever given out.
  if (*step && !(*q)->is_null(0) && (*q)->int64(0) > 0) latest = static_cast<std::uint64_t>((*q)->int64(0));
  (*q)->reset();
  return latest;
}

}  // namespace tarnelo::vaultstore
