// E2eEngine: the messaging engine of one signed-in account.
//
// It holds the account's whole MLS state (groups, key-package secrets) as an
// in-memory map behind the store lock, and persists it sealed under the
// local state key as one row of e2e_state in local.db. Its own SQLite
// connection (busy timeout 5000 ms, synchronous FULL) carries the six other
// e2e_ tables too; every row is keyed first by the account, so one local.db
// serves several accounts.
//
// Operations change the MLS state in memory only; whoever calls them saves
// the snapshot afterwards (save_e2e_snapshot). Nothing is written on drop.
//
// Threads: one holder at a time calls the engine's operations (the caller
// keeps it under its own lock); the store lock only guards the storage map
// against a save running beside the MLS layer.
#pragma once

#include "e2e/members.hpp"
#include "e2e/snapshot.hpp"

#include <runtime/guarded.hpp>
#include <sqlite/sqlite.hpp>

#include <filesystem>
#include <functional>
#include <memory>

namespace tarnelo::e2e {

// The schema of the seven e2e_ tables, one batch; app/mls's marks
// code runs it too.
extern const char* const kE2eTablesSql;

// The page size a new local.db is made with, whichever connection makes it.
inline constexpr int kLocalDbPageSize = 32768;

// The MLS layer's Storage, backed by the map under the store lock. A failed
// lock throws, which the MLS layer turns into its error; load_group checks
// the lock first so callers see Internal "store lock".
class LockedStorage final : public platform::mls::Storage {
 public:
  explicit LockedStorage(StorageMap initial);
  std::optional<Bytes> get(platform::mls::ByteView key) const override;
  void put(platform::mls::ByteView key, Bytes value) override;
  void remove(platform::mls::ByteView key) override;
  std::vector<std::pair<Bytes, Bytes>> list() const override;
  void install(std::vector<std::pair<Bytes, Bytes>> entries) override;
  platform::mls::KeptDecoded* kept_decoded() override { return &kept_; }

  // Read it, or mark it failed; the map is changed only through the
  // operations above, which drop the kept decoded group with it.
  platform::runtime::Guarded<StorageMap>& guarded() { return map_; }
  const platform::runtime::Guarded<StorageMap>& guarded() const { return map_; }

 private:
  platform::runtime::Guarded<StorageMap> map_;
  platform::mls::KeptDecoded kept_;
};

class E2eEngine {
 public:
  E2eEngine(const E2eEngine&) = delete;
  E2eEngine& operator=(const E2eEngine&) = delete;
  // Closes the connection and wipes the signer's private key.
  ~E2eEngine();

  const std::string& account() const { return account_; }
  const MemberId& own_member() const { return own_; }
  // "server" or "device:" + devicePub.
  const std::string& own_member_key() const { return member_key_; }
  // The devicePub of a device member; none for the server member.
  std::optional<std::string> own_device_key() const;
  const StateKey& state_key() const { return state_key_; }
  const OwnSigner* signer() const { return signer_ ? &*signer_ : nullptr; }
  LockedStorage& storage() { return *storage_; }
  platform::sqlite::Database& db() { return db_; }

  // Set by the records sync when the server refused a commit as a conflict;
  // read and cleared by the background group change.
  bool raced() const { return raced_; }
  void set_raced(bool raced) { raced_ = raced; }

  // The nonce of the sealed snapshot this engine last read or wrote: another
  // process's save shows as a different nonce in e2e_state.
  const std::array<std::uint8_t, 12>& snapshot_nonce() const { return nonce_; }

  // Tests: called at named points of the records sync; a hook that throws
  // stands for a crash there.
  std::function<void(std::string_view point)> failpoint;
  void hit(std::string_view point) const {
    if (failpoint) failpoint(point);
  }

 private:
  friend E2eResult<void> save_e2e_snapshot(E2eEngine&);
  friend E2eResult<bool> reload_e2e_snapshot(E2eEngine&);
  friend E2eResult<void> restore_saved_snapshot(E2eEngine&);
  friend E2eResult<std::unique_ptr<E2eEngine>> open_e2e_engine(const std::filesystem::path&, const StateKey&,
                                                               std::string, ByteView, MemberId);
  E2eEngine() = default;
  std::string account_;
  MemberId own_;
  std::string member_key_;
  StateKey state_key_{};
  std::optional<OwnSigner> signer_;
  std::unique_ptr<LockedStorage> storage_;
  platform::sqlite::Database db_;
  bool raced_ = false;
  std::array<std::uint8_t, 12> nonce_{};
  // Set while the state in memory may hold what a failed write left out of
  // e2e_state; saves are refused until the saved state is read back.
  bool must_restore_ = false;
};

// Opens (creating the tables), restores the account's snapshot when it was
// written for the same member key, and saves at once. A snapshot the state
// key does not open is moved to e2e_state_aside (kept, logged once) and the
// engine starts with an empty state.
E2eResult<std::unique_ptr<E2eEngine>> open_e2e_engine(const std::filesystem::path& path, const StateKey& state_key,
                                                      std::string account, ByteView device_private, MemberId own);

// Whether a state was set aside for this account since key packages were
// last renewed: those the server holds are for the state set aside, and the
// fresh state needs its own. The renewal is marked once they are uploaded.
E2eResult<bool> state_set_aside(E2eEngine& engine);
E2eResult<void> mark_key_packages_renewed(E2eEngine& engine);

// Serializes, seals and upserts the whole MLS state.
E2eResult<void> save_e2e_snapshot(E2eEngine& engine);
// Takes up the stored snapshot again when its nonce is not the one this
// engine last read or wrote (another process saved since), or when a failed
// write left memory ahead of it: true when it did. A row of another member
// or no row leaves the memory state as it is.
// Callers hold whatever keeps other writers out while they work.
E2eResult<bool> reload_e2e_snapshot(E2eEngine& engine);

// Drops the MLS state in memory and takes up the saved one again. After a
// write that failed, memory can be ahead of the disk (a record's message key
// used up though its row or snapshot was not stored); saving that state
// would make the record unreadable for good. Until the saved state is read
// back (here or by a later reload), every save is refused.
E2eResult<void> restore_saved_snapshot(E2eEngine& engine);

// SQLite's failure as the engine's Storage error.
E2eError storage_error(const platform::sqlite::Error& e);
// RFC 3339 UTC with milliseconds and "Z".
std::string now_millis();

}  // namespace tarnelo::e2e
