#include "e2e/engine.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include <sqlite/page_size.hpp>

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace tarnelo::e2e {

namespace sqlite = platform::sqlite;

const char* const kE2eTablesSql = R"sql(
CREATE TABLE IF NOT EXISTS e2e_state (account TEXT PRIMARY KEY, member TEXT NOT NULL, data BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS e2e_messages (account TEXT NOT NULL, conversation TEXT NOT NULL, id TEXT NOT NULL,
  sender TEXT NOT NULL, at TEXT NOT NULL, body BLOB, notice TEXT, text TEXT, mentions TEXT NOT NULL DEFAULT '[]',
  edited_at TEXT, deleted INTEGER NOT NULL DEFAULT 0, unreadable INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account, conversation, id));
CREATE TABLE IF NOT EXISTS e2e_versions (account TEXT NOT NULL, conversation TEXT NOT NULL, message TEXT NOT NULL,
  seq TEXT NOT NULL, at TEXT NOT NULL, body BLOB NOT NULL, PRIMARY KEY (account, message, seq));
CREATE TABLE IF NOT EXISTS e2e_cursors (account TEXT NOT NULL, conversation TEXT NOT NULL, seq TEXT NOT NULL,
  PRIMARY KEY (account, conversation));
CREATE TABLE IF NOT EXISTS e2e_identities (account TEXT NOT NULL, user TEXT NOT NULL, identity_pub TEXT NOT NULL,
  since TEXT NOT NULL, PRIMARY KEY (account, user));
CREATE TABLE IF NOT EXISTS e2e_verified (account TEXT NOT NULL, user TEXT NOT NULL, identity_pub TEXT NOT NULL,
  verified INTEGER NOT NULL, at TEXT NOT NULL, PRIMARY KEY (account, user));
CREATE TABLE IF NOT EXISTS e2e_people (account TEXT NOT NULL, conversation TEXT NOT NULL, user TEXT NOT NULL,
  PRIMARY KEY (account, conversation, user));
CREATE TABLE IF NOT EXISTS e2e_outbox (account TEXT NOT NULL, conversation TEXT NOT NULL, digest TEXT NOT NULL,
  client_id TEXT NOT NULL, body BLOB NOT NULL, mentions TEXT NOT NULL DEFAULT '[]',
  PRIMARY KEY (account, conversation, digest));
CREATE TABLE IF NOT EXISTS e2e_held (account TEXT NOT NULL, conversation TEXT NOT NULL, id TEXT NOT NULL,
  seq TEXT NOT NULL, record TEXT NOT NULL, PRIMARY KEY (account, conversation, id));
CREATE TABLE IF NOT EXISTS e2e_state_aside (account TEXT NOT NULL, member TEXT NOT NULL, at TEXT NOT NULL,
  data BLOB NOT NULL, renewed INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS e2e_add_requests (account TEXT NOT NULL, conversation TEXT NOT NULL, user TEXT NOT NULL,
  at TEXT NOT NULL, PRIMARY KEY (account, conversation, user));
CREATE TABLE IF NOT EXISTS e2e_own_notices (account TEXT NOT NULL, conversation TEXT NOT NULL, id TEXT NOT NULL,
  PRIMARY KEY (account, conversation, id));
)sql";

namespace {
const std::runtime_error kLockFailed("store lock");
}

LockedStorage::LockedStorage(StorageMap initial) : map_("store lock", std::move(initial)) {}

std::optional<Bytes> LockedStorage::get(platform::mls::ByteView key) const {
  auto r = map_.read([&](const StorageMap& m) -> std::optional<Bytes> {
    auto it = m.find(Bytes(key.begin(), key.end()));
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (!r) throw kLockFailed;
  return *r;
}

void LockedStorage::put(platform::mls::ByteView key, Bytes value) {
  kept_.changed();
  if (!map_.write([&](StorageMap& m) { m[Bytes(key.begin(), key.end())] = std::move(value); })) throw kLockFailed;
}

void LockedStorage::remove(platform::mls::ByteView key) {
  kept_.changed();
  if (!map_.write([&](StorageMap& m) { m.erase(Bytes(key.begin(), key.end())); })) throw kLockFailed;
}

std::vector<std::pair<Bytes, Bytes>> LockedStorage::list() const {
  auto r = map_.read([](const StorageMap& m) { return std::vector<std::pair<Bytes, Bytes>>(m.begin(), m.end()); });
  if (!r) throw kLockFailed;
  return *r;
}

void LockedStorage::install(std::vector<std::pair<Bytes, Bytes>> entries) {
  kept_.changed();
  if (!map_.write([&](StorageMap& m) {
        m.clear();
        for (auto& [k, v] : entries) m[std::move(k)] = std::move(v);
      }))
    throw kLockFailed;
}

E2eEngine::~E2eEngine() {
  db_.close();
  if (signer_) {
    auto& s = signer_->signer;
    sodium_memzero(s.priv.data(), s.priv.size());
    sodium_memzero(s.expanded.data(), s.expanded.size());
  }
}

std::optional<std::string> E2eEngine::own_device_key() const {
  if (const auto* d = std::get_if<DeviceMember>(&own_)) return d->cert.devicePub;
  return std::nullopt;
}

E2eError storage_error(const sqlite::Error& e) { return E2eError::storage(e.message); }

std::string now_millis() {
  auto t = std::chrono::time_point_cast<std::chrono::milliseconds>(base::now_utc());
  std::string s = base::format_rfc3339_seconds(t);  // "…:SSZ"
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", int(t.time_since_epoch().count() % 1000));
  s.insert(s.size() - 1, frac);
  return s;
}

E2eResult<std::unique_ptr<E2eEngine>> open_e2e_engine(const std::filesystem::path& path, const StateKey& state_key,
                                                      std::string account, ByteView device_private, MemberId own) {
  // The chat connection keeps local.db's WAL files too.
  auto db = sqlite::Database::open(path, {.create = true, .busy_timeout_ms = 5000, .keep_wal_files = true});
  if (!db) return fail(storage_error(db.error()));
  if (auto r = db->exec("PRAGMA busy_timeout = 5000;"); !r) return fail(storage_error(r.error()));
  // A new local.db gets 32 KiB pages (the chat connection asks the same):
  // a snapshot of half a megabyte is then some 15 page writes to the WAL
  // instead of 120.
  if (auto r = sqlite::use_page_size(*db, kLocalDbPageSize); !r) return fail(storage_error(r.error()));
  // local.db is a WAL file (the chat connection sets it too): each save is
  // one append and one fsync instead of a rollback journal's two. The
  // switch is retried while another process opens the file too.
  if (auto r = db->use_wal(); !r) return fail(storage_error(r.error()));
  // A saved snapshot must survive a power cut.
  if (auto r = db->exec("PRAGMA synchronous = FULL;"); !r) return fail(storage_error(r.error()));
  if (auto r = db->exec(kE2eTablesSql); !r) return fail(storage_error(r.error()));

  std::optional<std::pair<std::string, Bytes>> row;
  {
    auto st = db->prepare("SELECT member, data FROM e2e_state WHERE account = ?1");
    if (!st) return fail(storage_error(st.error()));
    st->bind(1, account);
    auto has = st->step();
    if (!has) return fail(storage_error(has.error()));
    if (*has) {
      if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_BLOB)
        return fail(E2eError::storage("e2e_state: a column of an unexpected type"));
      row.emplace(st->text(0), st->blob(1));
    }
  }
  const std::string key = member_key(own);
  StorageMap map;
  // A state read back as it was saved needs no saving again: an open that
  // writes nothing still works on a full or read-only disk, where the page
  // answers what is stored.
  bool saved_as_is = false;
  if (row && row->first == key) {
    auto plain = open_sealed_value(state_key, row->second);
    if (!plain) {
      // The state key does not open the saved state (the key was lost from
      // the keychain and a new one made, or the row was damaged). Failing
      // here would stop messaging on every run for good: the row is kept
      // aside, unchanged, and the device starts over with an empty state,
      // to be added back to its groups through Welcomes.
      auto st = db->prepare("INSERT INTO e2e_state_aside (account, member, at, data) VALUES (?1, ?2, ?3, ?4)");
      if (!st) return fail(storage_error(st.error()));
      st->bind(1, account).bind(2, row->first).bind(3, now_millis()).bind_blob(4, row->second);
      if (auto r = st->run(); !r) return fail(storage_error(r.error()));
      log::warn("tarnelo_lib::mls",
                "the saved messaging state does not open with this device's state key; it is kept aside and this "
                "device starts a fresh state, to be added back to its conversations by their members",
                {{"account", account}, {"error", plain.error().display()}});
    } else {
      auto restored = restore_snapshot(*plain);
      sodium_memzero(plain->data(), plain->size());
      if (!restored) return fail(restored.error());
      map = std::move(*restored);
      saved_as_is = true;
    }
  }
  auto signer = own_signer(device_private, own);
  if (!signer) return fail(signer.error());

  std::unique_ptr<E2eEngine> e(new E2eEngine());
  e->account_ = std::move(account);
  e->own_ = std::move(own);
  e->member_key_ = key;
  e->state_key_ = state_key;
  e->signer_ = std::move(*signer);
  e->storage_ = std::make_unique<LockedStorage>(std::move(map));
  e->db_ = std::move(*db);
  if (saved_as_is && row->second.size() >= e->nonce_.size()) {
    // The saved row's nonce tells a later reload that nothing changed since.
    std::copy_n(row->second.begin(), e->nonce_.size(), e->nonce_.begin());
  } else if (auto saved = save_e2e_snapshot(*e); !saved) {
    return fail(saved.error());
  }
  return e;
}

E2eResult<bool> state_set_aside(E2eEngine& engine) {
  auto st = engine.db().cached("SELECT 'x' FROM e2e_state_aside WHERE account = ?1 AND renewed = 0");
  if (!st) return fail(storage_error(st.error()));
  (*st)->bind(1, engine.account());
  auto has = (*st)->step();
  (*st)->reset();
  if (!has) return fail(storage_error(has.error()));
  return *has;
}

E2eResult<void> mark_key_packages_renewed(E2eEngine& engine) {
  auto st = engine.db().cached("UPDATE e2e_state_aside SET renewed = 1 WHERE account = ?1");
  if (!st) return fail(storage_error(st.error()));
  (*st)->bind(1, engine.account());
  auto r = (*st)->run();
  (*st)->reset();
  if (!r) return fail(storage_error(r.error()));
  return {};
}

E2eResult<void> save_e2e_snapshot(E2eEngine& engine) {
  if (engine.must_restore_) return fail(E2eError::storage("the saved MLS state was not read back after a failed write"));
  // The snapshot is written between the nonce's and the tag's room and
  // sealed where it lies: a large state is copied once on its way out.
  Bytes sealed(kSealNonce);
  if (!engine.storage().guarded().read([&](const StorageMap& m) { append_snapshot(m, sealed, kSealTag); }))
    return fail(E2eError::internal("store lock"));
  sealed.resize(sealed.size() + kSealTag);
  if (auto r = seal_in_place(engine.state_key(), sealed); !r) {
    sodium_memzero(sealed.data(), sealed.size());
    return fail(r.error());
  }
  auto st = engine.db().cached(
      "INSERT INTO e2e_state (account, member, data) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(account) DO UPDATE SET member = excluded.member, data = excluded.data");
  if (!st) return fail(storage_error(st.error()));
  (*st)->bind(1, engine.account()).bind(2, engine.own_member_key());
  // Bound without SQLite's own copy; the bindings are cleared below.
  sqlite3_bind_blob64((*st)->raw(), 3, sealed.data(), sealed.size(), SQLITE_STATIC);
  auto r = (*st)->run();
  (*st)->reset();
  sqlite3_clear_bindings((*st)->raw());  // the bytes go with this call
  if (!r) return fail(storage_error(r.error()));
  std::copy_n(sealed.begin(), engine.nonce_.size(), engine.nonce_.begin());
  return {};
}

E2eResult<bool> reload_e2e_snapshot(E2eEngine& engine) {
  auto st = engine.db().cached("SELECT member, data FROM e2e_state WHERE account = ?1");
  if (!st) return fail(storage_error(st.error()));
  (*st)->bind(1, engine.account());
  auto has = (*st)->step();
  if (!has) {
    (*st)->reset();
    return fail(storage_error(has.error()));
  }
  if (!*has || (*st)->column_type(0) != SQLITE_TEXT || (*st)->column_type(1) != SQLITE_BLOB ||
      (*st)->text(0) != engine.own_member_key()) {
    (*st)->reset();
    return false;
  }
  Bytes sealed = (*st)->blob(1);
  (*st)->reset();
  if (!engine.must_restore_ && sealed.size() >= engine.nonce_.size() &&
      std::equal(engine.nonce_.begin(), engine.nonce_.end(), sealed.begin()))
    return false;
  auto plain = open_sealed_value(engine.state_key(), sealed);
  if (!plain) return fail(plain.error());
  auto restored = restore_snapshot(*plain);
  sodium_memzero(plain->data(), plain->size());
  if (!restored) return fail(restored.error());
  std::vector<std::pair<Bytes, Bytes>> entries(std::make_move_iterator(restored->begin()),
                                               std::make_move_iterator(restored->end()));
  try {
    engine.storage().install(std::move(entries));
  } catch (...) {
    return fail(E2eError::internal("store lock"));
  }
  std::copy_n(sealed.begin(), engine.nonce_.size(), engine.nonce_.begin());
  engine.must_restore_ = false;
  return true;
}

E2eResult<void> restore_saved_snapshot(E2eEngine& engine) {
  engine.must_restore_ = true;
  auto r = reload_e2e_snapshot(engine);
  if (!r) return fail(r.error());
  if (!*r) return fail(E2eError::storage("no saved MLS state for this member"));
  return {};
}

std::string E2eError::display() const {
  switch (kind) {
    case E2eKind::Invalid: return "invalid: " + text;
    case E2eKind::NotMember: return "not a member of " + text;
    case E2eKind::StaleEpoch: return "stale epoch: " + text;
    case E2eKind::Transport: return "transport: " + text;
    case E2eKind::Conflict: return "conflict: " + text;
    case E2eKind::Storage: return "storage: " + text;
    case E2eKind::Internal: return "internal: " + text;
  }
  return text;
}

contracts::ShellError to_shell_error(const E2eError& error) {
  switch (error.kind) {
    case E2eKind::Invalid: return contracts::bad_request_error(error.text);
    case E2eKind::NotMember: return contracts::ShellError{contracts::ErrorCode::Forbidden, error.text};
    case E2eKind::Conflict: return contracts::conflict_error(error.text);
    case E2eKind::Transport:
      if (error.server_error) return *error.server_error;
      return contracts::internal_error(error.display());
    default: return contracts::internal_error(error.display());
  }
}

}  // namespace tarnelo::e2e
