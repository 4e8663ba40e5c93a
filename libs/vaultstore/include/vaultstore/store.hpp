// The vault store: a folder on disk as the local copy of a vault.
//
// Layout of a copy (paths relative to its root):
//   .tarnelo/index.db (+ -wal, -shm, -journal)   the index (index.hpp, journal.hpp)
//   .tarnelo/tmp/<ULID>.part                     files being written
//   .tarnelo/tmp/chunks/                         chunks being downloaded
//   .tarnelo/versions/                           only purged by age
//   .trash/<ULID>/<vault path>                   deleted files and folders
//   .tarneloignore, .tarnelo/ignore.local        ignore rules (ignore.hpp)
//
// The rest of the program reaches an open copy only through the one
// StoreRegistry of the process, by vault id; the registry implements the
// StoreOps table. A change is staged, checked against the revision the caller
// saw, installed by a rename and a folder flush, journalled with its origin
// and then broadcast; the index always follows the disk, so a crash leaves
// work for the next rescan, never a half-written file.
//
// Rules every operation keeps:
//   - the store's own files (.tarnelo/index.db*, .tarnelo/tmp, .tarnelo/versions)
//     and the folder .tarnelo itself are never written, deleted or renamed;
//   - every path is resolved beneath the root: a symbolic link that leads
//     out of the copy is refused, never followed;
//   - a rename and a create (parent_rev 0) never replace what is in the way:
//     they answer Conflict and leave its bytes alone;
//   - nothing is destroyed: deletes move into .trash, emptied only by age.
//
// Threads: every function here blocks (file-system walks, SQLite) and belongs
// on the blocking pool. The registry and the stores are safe to share between
// threads. Locks, outermost first: the registry's read-write lock (lookups
// only), a store's write_lock (write, delete, rename, rescan hold it to their
// end; read holds it while it finds and opens the file), the index mutex (one
// statement or transaction), the ignore cache mutex.
//
// Errors are contracts::StoreError values: NotFound, Conflict (with the
// path's current Entry), Path (a broken vault path rule), HashMismatch,
// InvalidHash, Io (an OS error, or a fixed text of the store with kind
// "other"; the kinds is-a-directory, permission-denied, invalid-input and
// not-found are given as EISDIR, EACCES, EINVAL and ENOENT).
#pragma once

#include "runtime/broadcast.hpp"
#include "vaultstore/content.hpp"
#include "vaultstore/ignore.hpp"
#include "vaultstore/index.hpp"
#include "vaultstore/journal.hpp"
#include "vaultstore/watch.hpp"

#include <contracts/ids.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::vaultstore {

using contracts::VaultId;

inline constexpr std::size_t kChangeBroadcastCapacity = 4096;

using ChangeBroadcast = platform::runtime::Broadcast<Change>;
using ChangeReceiver = ChangeBroadcast::Receiver;

// A file whose name spells a vault path that another file of the copy holds
// already, as names that differ only in their Unicode normalisation do
// ("Café.md" composed and decomposed side by side). The index holds the
// other one; this one is not synced until it is set aside (set_twin_aside).
struct NameTwin {
  std::string path;    // the vault path both spell (NFC)
  std::string os_rel;  // this file's real names on disk, '/'-joined
  friend bool operator==(const NameTwin&, const NameTwin&) = default;
};

// One open copy. Shared by the registry and every operation in progress; it
// lives while any of them holds it, and releasing it closes index.db and ends
// the change broadcast.
struct Store {
  std::filesystem::path root;
  IndexHandle db;
  ChangeBroadcast::Sender changes;
  std::mutex write_lock;
  IgnoreCache ignore_cache;
  // Set by watch_store: lets rescan_store skip the walk while the folders saw
  // nothing. Its own mutex, so arming it never waits behind a long write.
  std::mutex watch_mutex;
  std::optional<FolderWatch> watch;
  // What the last rescan passed over; under write_lock.
  std::vector<NameTwin> name_twins;
};
using StoreHandle = std::shared_ptr<Store>;

// What the caller of a write, delete or rename promises and who it is.
struct WriteOptions {
  // Absent: no check (last writer wins). 0: the path must be new. n: the
  // path's rev must be n (for a folder, the highest rev below it).
  std::optional<std::uint64_t> parent_rev;
  ChangeOrigin origin = ChangeOrigin::local();
  // The write only: the hash the whole content must have (a checked hash
  // text, so a malformed promise is refused where it is read).
  std::optional<HashText> expected_hash;
  // Where given, a file put in place whose change index.db could not record
  // (a full disk) is answered as written, with the index's error here: the
  // file is on disk and the next scan takes it in. Without it the write
  // answers that error.
  std::optional<StoreError>* not_recorded = nullptr;
};

// --- The store's own paths -------------------------------------------------

// .tarnelo/index.db*, .tarnelo/tmp/**, .tarnelo/versions/**:
//   internal:     .tarnelo/index.db-wal  .tarnelo/tmp/x  .tarnelo/index.dbx
//   not internal: .tarnelo  .tarnelo/vault.yaml  .tarnelo/tmpx  a/.tarnelo/tmp
bool is_store_internal(std::string_view path);
// Internal, or `.tarnelo` itself (the folder that holds them): what delete
// and rename refuse.
bool is_store_protected(std::string_view path);
// The root with each segment of the vault path appended.
std::filesystem::path join_vault_path(const std::filesystem::path& root, std::string_view path);
// <root>/.tarnelo/tmp/chunks
std::filesystem::path staged_chunks_dir(const std::filesystem::path& root);

// --- Opening ----------------------------------------------------------------

struct OpenedIndex {
  platform::sqlite::Database db;
  bool rebuilt = false;  // created or rebuilt now, journal refilled from disk
};

// Clean-ups by age (staging folder, trash, staged chunks, versions), then the
// existing index.db when it belongs to this vault, else a new one filled by a
// scan of the copy. Clean-up failures are logged and passed over.
// A file left in the middle of a checked replace by a stop that is not the
// file the replace checked is kept beside its file under a conflict copy's
// name after `device_name`.
StoreResult<OpenedIndex> open_store(const VaultId& vault, const std::filesystem::path& root,
                                    std::string_view device_name = "tarnelo");
// Puts the connection behind its mutex, makes the change broadcast and loads
// the ignore rules.
StoreHandle assemble_store(const std::filesystem::path& root, OpenedIndex opened);
// The vault id written in store_meta, or nullopt when absent or unreadable.
StoreResult<std::optional<VaultId>> stored_vault_id(IndexDb& index);
// Drops chunk lists of contents no files row refers to.
StoreResult<void> prune_chunk_lists(IndexDb& index);
// Removes files in .tarnelo/versions modified more than 30 days before `now`;
// answers how many. Folders there are logged and left alone.
StoreResult<std::size_t> purge_old_versions(const std::filesystem::path& root, Timestamp now);

// --- Scans and lookups -----------------------------------------------------

// Walks the copy, hashes new and changed files, records chunk lists and one
// batch of puts (path order) then deletes (path order) with origin local.
// Unreadable sub-folders and files are logged and skipped, and the rows
// under them kept. Of files whose names spell one vault path, the index
// takes the one reads and writes of that path reach; the others are logged
// and, when `twins` is given, listed there.
// The walk and the hashing share themselves out over a few threads started
// for the scan, unless `pace` is Background: a scan nobody waits for (the
// quiet walk) starts no thread and runs on the caller's alone.
enum class ScanPace { Full, Background };
StoreResult<std::vector<Change>> scan_store(const std::filesystem::path& root, IndexDb& index,
                                            const IgnoreRules& rules, std::vector<NameTwin>* twins = nullptr,
                                            ScanPace pace = ScanPace::Full);
// scan_store with freshly loaded rules, for a caller that holds write_lock.
// Nothing is broadcast; the caller publishes the answer.
StoreResult<std::vector<Change>> rescan_locked(Store& store, ScanPace pace = ScanPace::Full);
// Sends each change, in order, on the store's broadcast.
void publish_changes(Store& store, const std::vector<Change>& changes);
// The entry of a file as found on disk (hash of its bytes, rev 0); NotFound
// when nothing or a folder is there.
StoreResult<Entry> disk_entry(const std::filesystem::path& root, std::string_view path);
// The index's entry of a path, or the disk's when the index does not track
// it and it is ignored (or is .tarnelo/ignore.local); else NotFound.
StoreResult<Entry> find_entry(Store& store, std::string_view path);
// Whether `path` is on disk, ignored and not held by the index.
bool is_ignored_disk_item(Store& store, std::string_view path);
// parent_rev against the path's entry: see WriteOptions.
StoreResult<void> check_parent_rev(const std::optional<Entry>& current, std::optional<std::uint64_t> parent_rev);

// --- The registry and the operations table ---------------------------------

struct ReadAnswer {
  Entry entry;
  ContentStreamPtr content;
};

// The nine operations through which the program reaches a local copy, by
// vault id. A vault without an open store answers NotFound.
class StoreOps {
 public:
  virtual ~StoreOps() = default;
  virtual StoreResult<ReadAnswer> read_store_file(const VaultId& vault, std::string_view path) = 0;
  virtual StoreResult<Entry> write_store_file(const VaultId& vault, std::string_view path, ContentStreamPtr content,
                                              WriteOptions options) = 0;
  virtual StoreResult<Entry> rename_store_path(const VaultId& vault, std::string_view from, std::string_view to,
                                               WriteOptions options) = 0;
  virtual StoreResult<Entry> delete_store_path(const VaultId& vault, std::string_view path, WriteOptions options) = 0;
  virtual StoreResult<Entry> stat_store_path(const VaultId& vault, std::string_view path) = 0;
  virtual StoreResult<std::vector<Entry>> list_store_folder(const VaultId& vault, std::string_view folder,
                                                            bool recursive) = 0;
  virtual StoreResult<std::string> read_journal_id(const VaultId& vault) = 0;
  virtual StoreResult<JournalPage> read_journal_since(const VaultId& vault, std::uint64_t since,
                                                      std::uint64_t limit) = 0;
  // Starts after the last change sent; an ended receiver when no store is open.
  virtual ChangeReceiver subscribe_store_changes(const VaultId& vault) = 0;
};

// The open stores of the process, by vault id. One per process, made when the
// application state is built.
class StoreRegistry final : public StoreOps {
 public:
  StoreRegistry() = default;
  StoreRegistry(const StoreRegistry&) = delete;
  StoreRegistry& operator=(const StoreRegistry&) = delete;

  StoreResult<StoreHandle> store_for_vault(const VaultId& vault) const;
  StoreResult<std::filesystem::path> store_root(const VaultId& vault) const;
  std::vector<VaultId> open_store_ids() const;
  // Replaces (and releases) a store registered under the same id.
  StoreResult<void> register_store(const VaultId& vault, StoreHandle store);
  StoreResult<void> close_store(const VaultId& vault);
  // For the sync engine: whether the path is ignored (as a file).
  StoreResult<bool> is_ignored(const VaultId& vault, std::string_view path);

  StoreResult<ReadAnswer> read_store_file(const VaultId& vault, std::string_view path) override;
  StoreResult<Entry> write_store_file(const VaultId& vault, std::string_view path, ContentStreamPtr content,
                                      WriteOptions options) override;
  StoreResult<Entry> rename_store_path(const VaultId& vault, std::string_view from, std::string_view to,
                                       WriteOptions options) override;
  StoreResult<Entry> delete_store_path(const VaultId& vault, std::string_view path, WriteOptions options) override;
  StoreResult<Entry> stat_store_path(const VaultId& vault, std::string_view path) override;
  StoreResult<std::vector<Entry>> list_store_folder(const VaultId& vault, std::string_view folder,
                                                    bool recursive) override;
  StoreResult<std::string> read_journal_id(const VaultId& vault) override;
  StoreResult<JournalPage> read_journal_since(const VaultId& vault, std::uint64_t since,
                                              std::uint64_t limit) override;
  ChangeReceiver subscribe_store_changes(const VaultId& vault) override;

  // The sync side's rescan: takes write_lock, scans, broadcasts, answers.
  // On a watched store (watch_store) a rescan while the folders saw nothing
  // since the last one answers no changes without walking: the walk would
  // find the same. A rescan that fails leaves the next one to walk.
  StoreResult<std::vector<Change>> rescan_store(const VaultId& vault);
  // Puts a folder watch (see FolderWatch) on the store of the vault, unless
  // it has one; `max_watches` and `walk_period` as there. For long-running
  // copies: arming it walks the folders once.
  StoreResult<void> watch_store(const VaultId& vault, std::optional<std::size_t> max_watches = std::nullopt,
                                std::chrono::milliseconds walk_period = kQuietWalkPeriod);
  // The files the last rescan passed over because another file holds their
  // vault path (see NameTwin).
  StoreResult<std::vector<NameTwin>> name_twins(const VaultId& vault);
  // Moves such a file to the free vault path `to` in the same folder, never
  // over anything (Conflict with what is in the way), and journals it there
  // with origin local. NotFound when the last rescan no longer lists it, or
  // it is gone; Path when `to` breaks a rule or lies in another folder.
  StoreResult<Entry> set_twin_aside(const VaultId& vault, const NameTwin& twin, std::string_view to);

  // The conflict copies the store made of its own accord (a save caught by
  // a replace, or left mid-replace by a stop), in path order, for the sync
  // side to record as its own; then forgotten once it has.
  StoreResult<std::vector<std::string>> conflict_copies_made(const VaultId& vault);
  StoreResult<void> forget_conflict_copies_made(const VaultId& vault, const std::vector<std::string>& paths);

  // The device name that a conflict copy the store makes is named after
  // (a file another program saved over one that a write was putting in
  // place, kept beside it): the application's device name, read at each
  // copy. Unset: the host's name (HOSTNAME), else "tarnelo".
  void set_device_name_source(std::function<std::string()> source);
  std::string device_name() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<VaultId, StoreHandle> stores_;
  mutable std::mutex device_name_mutex_;
  std::function<std::string()> device_name_source_;
};

std::shared_ptr<StoreRegistry> new_store_registry();

// What open_and_register did: opened the store now (else it was open
// already), and whether the index was created or rebuilt then.
struct OpenReport {
  bool opened = false;
  bool rebuilt = false;
};

// open_store, assemble_store and register_store in one step; an id that is
// already open is answered with its store, untouched. The one way a store is
// opened: two opens of one vault wait for each other, other vaults do not.
StoreResult<StoreHandle> open_and_register(StoreRegistry& registry, const VaultId& vault,
                                           const std::filesystem::path& root, OpenReport* report = nullptr);

}  // namespace tarnelo::vaultstore
