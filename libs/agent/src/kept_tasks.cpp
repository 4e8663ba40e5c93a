#include "agent/kept_tasks.hpp"

#include "base/fd.hpp"
#include "base/log.hpp"
#include "sqlite/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <unordered_set>

namespace tarnelo::agent {

namespace sqlite = platform::sqlite;
using contracts::Entry;

namespace {

constexpr std::string_view kKeptLog = "agent::tasks";
// Raised whenever the record layout below changes.
constexpr std::string_view kFormat = "1";

// A page and a to-do that touch every field the readers fill: the readers'
// answer on them is kept beside the rows, and a different answer (readers
// changed since the file was written) makes every row suspect.
constexpr std::string_view kProbePage =
    "---\ntags: [one, two]\narea: probe\n---\n# Head\n- [ ] open ⏫ 📅 2026-01-02 ⏳ 2026-01-01 #tag\n"
    "  - [x] done 🔽 ✅ 2026-01-03\n## Sub\n- [-] dropped 🔼\n* [/] other mark\n";
constexpr std::string_view kProbeTodo =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:probe\r\nSUMMARY:probe\\, to-do\r\n"
    "STATUS:COMPLETED\r\nCOMPLETED:20260103T100000Z\r\nDUE;VALUE=DATE:20260102\r\nPRIORITY:5\r\n"
    "CATEGORIES:a,b\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";

std::string probe_answer() {
  return encode_file_tasks(read_page_tasks(kProbePage)) + encode_file_tasks(read_calendar_tasks(kProbeTodo));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_text(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}
void put_optional(std::string& out, const std::optional<std::string>& s) {
  out.push_back(s ? 1 : 0);
  if (s) put_text(out, *s);
}
void put_texts(std::string& out, const std::vector<std::string>& list) {
  put_u32(out, static_cast<std::uint32_t>(list.size()));
  for (const auto& s : list) put_text(out, s);
}

// Reads the record back; every length is checked against what is left.
struct Cursor {
  std::string_view rest;
  bool ok = true;

  bool take(std::size_t n, std::string_view& out) {
    if (!ok || n > rest.size()) return ok = false;
    out = rest.substr(0, n);
    rest.remove_prefix(n);
    return true;
  }
  std::uint64_t number(int bytes) {
    std::string_view b;
    if (!take(static_cast<std::size_t>(bytes), b)) return 0;
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
    return v;
  }
  std::uint8_t flag(std::uint8_t most) {
    const auto v = static_cast<std::uint8_t>(number(1));
    if (v > most) ok = false;
    return v;
  }
  std::string text() {
    std::string_view s;
    take(static_cast<std::size_t>(number(4)), s);
    return std::string(s);
  }
  std::optional<std::string> optional() {
    if (flag(1) == 0) return std::nullopt;
    return text();
  }
  // A count can be no larger than the bytes left: each item takes 4 or more.
  std::size_t count() {
    const auto n = static_cast<std::size_t>(number(4));
    if (n > rest.size() / 4) ok = false;
    return ok ? n : 0;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out(count());
    for (auto& s : out) s = text();
    return out;
  }
};

std::optional<FileStampOnDisk> stat_beneath(int rootfd, std::string_view path) {
  struct stat st{};
  if (::fstatat(rootfd, std::string(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return FileStampOnDisk{static_cast<std::uint64_t>(st.st_size),
                         static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                         static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
                         static_cast<std::uint64_t>(st.st_ino)};
}

bool is_damage(const sqlite::Error& e) { return e.code == SQLITE_NOTADB || e.code == SQLITE_CORRUPT; }

void remove_database_files(const std::filesystem::path& file) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(file.string() + suffix, ec);
}

sqlite::Result<void> make_schema(sqlite::Database& db) {
  return db.exec(
      "PRAGMA synchronous = FULL;"
      "CREATE TABLE IF NOT EXISTS kept_meta (key TEXT PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS kept_tasks (path TEXT PRIMARY KEY, hash TEXT NOT NULL, size INTEGER NOT NULL,"
      " mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, inode INTEGER NOT NULL, tasks BLOB) WITHOUT ROWID;");
}

std::optional<std::string> meta_value(sqlite::Database& db, std::string_view key) {
  auto st = db.prepare("SELECT value FROM kept_meta WHERE key = ?1");
  if (!st) return std::nullopt;
  st->bind(1, key);
  auto row = st->step();
  if (!row || !*row || st->column_type(0) != SQLITE_BLOB) return std::nullopt;
  auto bytes = st->blob(0);
  return std::string(bytes.begin(), bytes.end());
}

sqlite::Result<void> set_meta(sqlite::Database& db, std::string_view key, std::string_view value) {
  auto st = db.prepare("INSERT OR REPLACE INTO kept_meta (key, value) VALUES (?1, ?2)");
  if (!st) return tl::unexpected(st.error());
  st->bind(1, key).bind_blob(2, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
  return st->run();
}

// The file as this process would write it: our vault, our format, readers
// that still read the probe the same way. Anything else is started over.
sqlite::Result<bool> is_ours(sqlite::Database& db, const contracts::VaultId& vault) {
  if (auto r = make_schema(db); !r) return tl::unexpected(r.error());
  return meta_value(db, "format") == kFormat && meta_value(db, "vault") == vault.str() &&
         meta_value(db, "readers") == probe_answer();
}

sqlite::Result<void> start_over(sqlite::Database& db, const contracts::VaultId& vault) {
  if (auto r = make_schema(db); !r) return r;
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return tl::unexpected(tx.error());
  if (auto r = db.exec("DELETE FROM kept_tasks; DELETE FROM kept_meta;"); !r) return r;
  for (auto [k, v] : {std::pair<std::string_view, std::string>{"format", std::string(kFormat)},
                      {"vault", vault.str()},
                      {"readers", probe_answer()}})
    if (auto r = set_meta(db, k, v); !r) return r;
  return tx->commit();
}

sqlite::Result<sqlite::Database> open_database(const std::filesystem::path& file, const contracts::VaultId& vault) {
  auto db = sqlite::Database::open(file, {.busy_timeout_ms = 5000, .no_follow = true});
  if (!db) return db;
  if (auto r = db->use_wal(); !r) return tl::unexpected(r.error());
  auto ours = is_ours(*db, vault);
  if (!ours) return tl::unexpected(ours.error());
  if (!*ours) {
    log::info(kKeptLog, "kept tasks started over", {{"vault", vault.str()}});
    if (auto r = start_over(*db, vault); !r) return tl::unexpected(r.error());
  }
  return db;
}

}  // namespace

std::string encode_file_tasks(const FileTasks& tasks) {
  std::string out;
  put_texts(out, tasks.tags);
  put_optional(out, tasks.area);
  put_u32(out, static_cast<std::uint32_t>(tasks.tasks.size()));
  for (const TaskEntry& e : tasks.tasks) {
    put_text(out, e.text);
    put_optional(out, e.due);
    put_optional(out, e.scheduled);
    put_optional(out, e.done_date);
    put_u64(out, e.line);
    put_u32(out, static_cast<std::uint32_t>(e.mark));
    out.push_back(e.done ? 1 : 0);
    out.push_back(static_cast<char>(e.priority));
    put_text(out, e.raw);
    put_texts(out, e.tags);
    put_optional(out, e.heading);
    put_optional(out, e.uid);
  }
  return out;
}

std::optional<FileTasks> decode_file_tasks(std::string_view bytes) {
  Cursor c{bytes};
  FileTasks out;
  out.tags = c.texts();
  out.area = c.optional();
  out.tasks.resize(c.count());
  for (TaskEntry& e : out.tasks) {
    e.text = c.text();
    e.due = c.optional();
    e.scheduled = c.optional();
    e.done_date = c.optional();
    e.line = static_cast<std::size_t>(c.number(8));
    const auto mark = c.number(4);
    if (mark > 0x10FFFF || (mark >= 0xD800 && mark <= 0xDFFF)) c.ok = false;
    e.mark = static_cast<char32_t>(mark);
    e.done = c.flag(1) == 1;
    e.priority = static_cast<TaskPriority>(c.flag(static_cast<std::uint8_t>(TaskPriority::None)));
    e.raw = c.text();
    e.tags = c.texts();
    e.heading = c.optional();
    e.uid = c.optional();
    if (!c.ok) return std::nullopt;
  }
  if (!c.ok || !c.rest.empty()) return std::nullopt;
  return out;
}

std::shared_ptr<KeptTasks> KeptTasks::open(const std::filesystem::path& file, const contracts::VaultId& vault,
                                           const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  auto db = open_database(file, vault);
  if (!db && is_damage(db.error())) {
    // Not a database, or a damaged one: it only ever held copies of what
    // the files say, so it is made anew. Any other failure (a lock held
    // too long, a full disk) leaves the file alone.
    log::warn(kKeptLog, "kept tasks unreadable, made anew", {{"vault", vault.str()}, {"error", db.error().message}});
    remove_database_files(file);
    db = open_database(file, vault);
  }
  if (!db) {
    log::warn(kKeptLog, "kept tasks not opened", {{"vault", vault.str()}, {"error", db.error().message}});
    return nullptr;
  }
  std::shared_ptr<KeptTasks> kept(new KeptTasks());
  kept->file_ = file;
  kept->vault_ = vault;
  kept->root_ = root;
  kept->db_ = std::make_unique<sqlite::Database>(std::move(*db));
  return kept;
}

KeptTasks::~KeptTasks() = default;

std::optional<FileStampOnDisk> KeptTasks::stamp(std::string_view path) const {
  base::Fd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return std::nullopt;
  return stat_beneath(root.get(), path);
}

void KeptTasks::broken(std::string_view what, const platform::sqlite::Error& error) {
  log::warn(kKeptLog, what, {{"vault", vault_.str()}, {"error", error.message}});
  if (is_damage(error)) broken_ = true;
}

std::vector<FileTasksHandle> KeptTasks::find(const std::vector<const Entry*>& entries) {
  std::vector<FileTasksHandle> out(entries.size());
  base::Fd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return out;
  static const FileTasksHandle kNone = std::make_shared<const FileTasks>();
  std::lock_guard l(m_);
  if (broken_ || !db_) return out;
  auto st = db_->cached("SELECT hash, size, mtime_ns, ctime_ns, inode, tasks FROM kept_tasks WHERE path = ?1");
  if (!st) {
    broken("kept tasks not read", st.error());
    return out;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = *entries[i];
    (*st)->reset();
    (*st)->bind(1, e.path);
    auto row = (*st)->step();
    if (!row) {
      broken("kept tasks not read", row.error());
      return out;
    }
    if (!*row || (*st)->text(0) != e.hash.str()) continue;
    const FileStampOnDisk kept{(*st)->uint64(1), (*st)->int64(2), (*st)->int64(3), (*st)->uint64(4)};
    if (stat_beneath(root.get(), e.path) != kept) continue;
    if ((*st)->is_null(5)) {
      out[i] = kNone;
      continue;
    }
    if ((*st)->column_type(5) != SQLITE_BLOB) continue;
    const auto bytes = (*st)->blob(5);
    if (auto tasks = decode_file_tasks({reinterpret_cast<const char*>(bytes.data()), bytes.size()}))
      out[i] = std::make_shared<const FileTasks>(std::move(*tasks));
  }
  (*st)->reset();
  return out;
}

bool KeptTasks::drop_unlisted(const std::vector<Entry>& listed) {
  std::unordered_set<std::string_view> paths;
  paths.reserve(listed.size());
  for (const auto& e : listed)
    if (!e.is_dir) paths.insert(e.path);
  std::vector<std::string> gone;
  {
    auto st = db_->prepare("SELECT path FROM kept_tasks");
    if (!st) {
      broken("kept tasks not pruned", st.error());
      return false;
    }
    for (;;) {
      auto row = st->step();
      if (!row) {
        broken("kept tasks not pruned", row.error());
        return false;
      }
      if (!*row) break;
      std::string path = st->text(0);
      if (!paths.contains(path)) gone.push_back(std::move(path));
    }
  }
  auto del = db_->cached("DELETE FROM kept_tasks WHERE path = ?1");
  if (!del) {
    broken("kept tasks not pruned", del.error());
    return false;
  }
  for (const auto& path : gone) {
    (*del)->reset();
    (*del)->bind(1, path);
    if (auto r = (*del)->run(); !r) {
      broken("kept tasks not pruned", r.error());
      return false;
    }
  }
  return true;
}

void KeptTasks::keep(const std::vector<Read>& read, const std::vector<Entry>& listed) {
  std::lock_guard l(m_);
  if (!db_) return;
  if (broken_) {
    // The file was found damaged: it starts over, once.
    db_->close();
    remove_database_files(file_);
    auto db = open_database(file_, vault_);
    if (!db) {
      db_.reset();
      log::warn(kKeptLog, "kept tasks not made anew", {{"vault", vault_.str()}, {"error", db.error().message}});
      return;
    }
    *db_ = std::move(*db);
    broken_ = false;
    pruned_ = false;
  }
  auto tx = sqlite::Transaction::begin(*db_);
  if (!tx) return broken("kept tasks not written", tx.error());
  if (!pruned_) {
    if (!drop_unlisted(listed)) return;
    pruned_ = true;
  }
  auto st = db_->cached(
      "INSERT OR REPLACE INTO kept_tasks (path, hash, size, mtime_ns, ctime_ns, inode, tasks)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!st) return broken("kept tasks not written", st.error());
  std::string bytes;
  for (const Read& r : read) {
    (*st)->reset();
    (*st)->bind(1, r.path).bind(2, r.hash.str()).bind(3, r.stamp.size).bind(4, r.stamp.mtime_ns);
    (*st)->bind(5, r.stamp.ctime_ns).bind(6, r.stamp.inode);
    if (!r.tasks || r.tasks->tasks.empty()) {
      (*st)->bind_null(7);
    } else {
      bytes = encode_file_tasks(*r.tasks);
      (*st)->bind_blob(7, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    }
    if (auto done = (*st)->run(); !done) return broken("kept tasks not written", done.error());
  }
  if (auto done = tx->commit(); !done) broken("kept tasks not written", done.error());
}

std::size_t KeptTasks::size() {
  std::lock_guard l(m_);
  if (!db_) return 0;
  auto n = db_->query_int("SELECT count(*) FROM kept_tasks");
  return n && *n ? static_cast<std::size_t>(**n) : 0;
}

}  // namespace tarnelo::agent
