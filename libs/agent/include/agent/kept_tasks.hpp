// The task list reader's cache kept past the process, one SQLite file per
// copy: without it every start reads every task page and calendar file.
//
// A kept row is (vault path → listed content hash, the file's stamp on disk
// when it was read, its parsed tasks). It is used only while both still
// hold: the hash the listing reports now, and the stamp the file has on
// disk now (so a file edited while the program was closed, which the index
// has not rescanned yet, is read again). The stamp is taken before the read,
// so bytes that change during it leave a stamp that no longer matches.
//
// Nothing in the file is trusted: a file that is no database or a damaged
// one, one kept for another vault, or one written by readers that parse
// differently (a probe page is read and compared at open) is emptied and
// built again; a row that does not decode whole is read again from its file.
// A file that cannot be used for another reason (a lock, a full disk) is left
// as it is and the listing reads the files. Rows of files no longer listed
// are dropped at the first listing of each process.
//
// Blocking (SQLite, stat); thread-safe: one connection behind a mutex.
#pragma once

#include "agent/tasks.hpp"

#include <contracts/ids.hpp>
#include <contracts/store.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::platform::sqlite {
class Database;
struct Error;
}  // namespace tarnelo::platform::sqlite

namespace tarnelo::agent {

struct FileStampOnDisk {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileStampOnDisk&, const FileStampOnDisk&) = default;
};

// What the kept file holds for one file's tasks, and how it is read back:
// nullopt for bytes that are not exactly one whole record.
std::string encode_file_tasks(const FileTasks& tasks);
std::optional<FileTasks> decode_file_tasks(std::string_view bytes);

class KeptTasks {
 public:
  // Opens (or makes anew) `file` for the copy of `vault` at `root`. Null
  // when even a new file cannot be made: listings then go without.
  static std::shared_ptr<KeptTasks> open(const std::filesystem::path& file, const contracts::VaultId& vault,
                                         const std::filesystem::path& root);
  ~KeptTasks();
  KeptTasks(const KeptTasks&) = delete;
  KeptTasks& operator=(const KeptTasks&) = delete;

  // The file's stamp on disk now; nullopt when it cannot be seen.
  std::optional<FileStampOnDisk> stamp(std::string_view path) const;

  // For each entry, its kept tasks when the row's hash and stamp still hold,
  // else null.
  std::vector<FileTasksHandle> find(const std::vector<const contracts::Entry*>& entries);

  // One file read: the hash of the bytes parsed, the stamp taken before.
  struct Read {
    std::string_view path;
    contracts::HashText hash;
    FileStampOnDisk stamp;
    FileTasksHandle tasks;
  };
  // Keeps what a listing read, in one transaction. The first call of the
  // object also drops rows whose path is not among `listed` (the whole
  // vault's listing).
  void keep(const std::vector<Read>& read, const std::vector<contracts::Entry>& listed);

  // Tests: rows now kept.
  std::size_t size();

 private:
  KeptTasks() = default;
  bool drop_unlisted(const std::vector<contracts::Entry>& listed);
  // After a failed statement; a damaged file is made anew at the next keep.
  void broken(std::string_view what, const platform::sqlite::Error& error);

  std::filesystem::path file_;
  contracts::VaultId vault_;
  std::filesystem::path root_;
  std::mutex m_;
  std::unique_ptr<platform::sqlite::Database> db_;
  bool pruned_ = false;
  bool broken_ = false;
};

}  // namespace tarnelo::agent
