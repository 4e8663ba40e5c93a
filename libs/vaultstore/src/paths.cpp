// Paths of a copy and the small disk steps the operations share: hashing an
// open file, entries of what lies on disk, the move into the trash and the
// removal of emptied folders.
#include "store_internal.hpp"
#include "base/try.hpp"

#include <blake3/blake3.hpp>
#include <contracts/vault_path.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace tarnelo::vaultstore {

// The views point into the caller's string, which must outlive them. Empty pieces are dropped, so
// "/a//b/" gives "a" and "b", and reaching max ends the split early for callers that need only the
// leading names.
std::vector<std::string_view> nonempty_segments(std::string_view path, std::size_t max) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size() && out.size() < max) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    // One past the slash, or size() + 1 after the last piece, which is what ends the loop.
    start = slash + 1;
  }
  return out;
}

// Two segments settle it, so everything deeper is covered too: ".tarnelo/tmp/chunks/x" matches
// through "tmp". The prefix test also takes names such as "index.db-wal". A bare ".tarnelo" gives
// false here.
bool is_store_internal(std::string_view path) {
  auto segs = nonempty_segments(path, 2);
  if (segs.size() < 2 || segs[0] != ".tarnelo") return false;
  const std::string_view second = segs[1];
  return second == "tmp" || second == "versions" || (second.size() >= 8 && second.starts_with("index.db"));
}

bool is_store_protected(std::string_view path) {
  if (is_store_internal(path)) return true;
  auto segs = nonempty_segments(path, 2);
  return segs.size() == 1 && segs[0] == ".tarnelo";
}

// Appending piece by piece keeps the result below root: "/etc/x" on "/copy" gives "/copy/etc/x",
// while appending an absolute path whole would replace root.
std::filesystem::path join_vault_path(const std::filesystem::path& root, std::string_view path) {
  std::filesystem::path out = root;
  for (auto seg : nonempty_segments(path, static_cast<std::size_t>(-1))) out /= std::string(seg);
  return out;
}

std::filesystem::path staged_chunks_dir(const std::filesystem::path& root) { return root / ".tarnelo" / "tmp" / "chunks"; }

StoreResult<std::string> checked_path(std::string_view path) {
  auto p = contracts::check_vault_path(path);
  if (!p) return tl::unexpected(StoreError::path(p.error()));
  return std::move(*p);
}

StoreError root_is_folder() { return disk::kind_error(EISDIR, "the vault root is a folder"); }

StoreError belongs_to_store(std::string_view path) {
  return disk::kind_error(EACCES, std::string(path) + " belongs to the store");
}

// read_store_file compares this with the stamp kept in the row to notice a file saved over. A file
// renamed into place usually shows by its inode even when size and modification time agree.
FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_size), disk::stat_mtime_ns(st), disk::stat_ctime_ns(st),
                   static_cast<std::uint64_t>(st.st_ino)};
}

StoreResult<contracts::ChunkedFile> chunk_fd(int fd, std::string_view what, contracts::ChunkOn on) {
  auto chunked = contracts::chunk_fd(fd, on);
  if (chunked) return chunked;
  // The read's errno, told with what was being read.
  const auto* failure = std::get_if<StoreError::Io>(&chunked.error().kind);
  // EIO stands in when the failure carries no errno, so the error never reports 0, which would
  // read as success.
  return tl::unexpected(disk::os_error(failure && failure->error.errnum != 0 ? failure->error.errnum : EIO, what));
}

StoreResult<Entry> disk_entry_at(int rootfd, std::string_view path) {
  int fd = disk::open_file_beneath(rootfd, disk::real_rel(rootfd, path));
  if (fd == -ENOENT || fd == -ENOTDIR) return tl::unexpected(StoreError::not_found());
  if (fd < 0) return tl::unexpected(disk::beneath_error(-fd, path));
  // Owns the descriptor from here, so the error returns below need no close of their own.
  disk::Fd guard(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return tl::unexpected(disk::os_error(errno, path));
  if (S_ISDIR(st.st_mode)) return tl::unexpected(StoreError::not_found());
  Entry e;
  e.path = std::string(path);
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.mod_time = disk::stat_mtime(st, base::now_utc());
  platform::blake3::Hasher hasher;
  // Sized by the file (a page is a few hundred bytes), room for growth kept.
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::clamp<off_t>(st.st_size + 1, 4096, 65536)));
  // A file of 10,000 bytes gets a buffer of 10,001, so one read can take it whole and the next
  // returns 0. Files above 65536 bytes are hashed in pieces.
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(disk::os_error(errno, path));
    }
    if (n == 0) break;
    hasher.update(buf.data(), static_cast<std::size_t>(n));
  }
  e.hash = HashText::from_digest(hasher.finalize());
  e.is_dir = false;
  // No index row stands behind this entry; read_store_file takes only a rev above 0 as tracked.
  e.rev = 0;
  return e;
}

StoreResult<Entry> disk_entry(const std::filesystem::path& root, std::string_view path) {
  auto rootfd = disk::open_root(root, false);
  if (!rootfd) {
    // A missing root is answered like a missing file; other failures to open it pass through. The
    // kind is tested first because std::get throws on another alternative.
    if (rootfd.error().is<StoreError::Io>() &&
        std::get<StoreError::Io>(rootfd.error().kind).error.errnum == ENOENT)
      return tl::unexpected(StoreError::not_found());
    return tl::unexpected(rootfd.error());
  }
  return disk_entry_at(rootfd->get(), path);
}

Entry untracked_folder_entry(std::string_view path, const struct stat& st) {
  return Entry{std::string(path), contracts::empty_content_hash(), 0, disk::stat_mtime(st, base::now_utc()), true,
               0};
}

// Looks at the name itself without following a link, so the entry describes what occupies the path
// and not a link's target.
StoreResult<Entry> entry_in_the_way(int rootfd, std::string_view path) {
  auto parent = disk::open_parent(rootfd, path, false, path);
  TARNELO_TRY(parent);
  struct stat st{};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return tl::unexpected(disk::os_error(errno, path));
  if (S_ISDIR(st.st_mode)) return untracked_folder_entry(path, st);
  if (S_ISREG(st.st_mode)) return disk_entry_at(rootfd, path);
  // A link, FIFO or other special file is never read: it is shown as an empty file with rev 0.
  return Entry{std::string(path), contracts::empty_content_hash(), 0, disk::stat_mtime(st, base::now_utc()),
               false, 0};
}

StoreResult<void> move_to_trash(int rootfd, std::string_view path) {
  auto to = trash_place(rootfd, path);
  TARNELO_TRY(to);
  auto from = disk::open_parent(rootfd, path, false, path);
  TARNELO_TRY(from);
  // The fresh ULID folder from trash_place keeps two deletions of one path apart: "a/b.txt" lands
  // at ".trash/<ULID>/a/b.txt".
  int r = disk::rename_noreplace(from->dir.get(), from->name.c_str(), to->place.dir.get(), to->place.name.c_str());
  if (r < 0) return tl::unexpected(disk::os_error(-r, "move " + std::string(path) + " to the trash"));
  disk::sync_dir(to->place.dir.get());
  return {};
}

// Climbs from the parent of path towards the root, which is itself never removed: for "a/b/c.txt"
// it tries "a/b", then "a".
void remove_emptied_folders(int rootfd, std::string_view path) {
  auto folder = contracts::path_parent(path);
  while (folder && !folder->empty()) {
    auto first = nonempty_segments(*folder, 1);
    if (!first.empty() && (first[0] == ".trash" || first[0] == ".tarnelo")) return;
    auto parent = disk::open_parent(rootfd, *folder, false, *folder);
    if (!parent) return;
    // AT_REMOVEDIR refuses a folder that still holds something, so no look inside is needed, and
    // the first refusal ends the climb since the folders above are then not empty either.
    if (::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR) != 0) return;
    folder = contracts::path_parent(*folder);
  }
}

// Without parent_rev nothing is checked, 0 demands that no entry exists, and any other number must
// equal the current rev. With current at 7, a parent_rev of 5 is a conflict that carries the
// current entry back to the caller.
StoreResult<void> check_parent_rev(const std::optional<Entry>& current, std::optional<std::uint64_t> parent_rev) {
  if (!parent_rev) return {};
  if (*parent_rev == 0) {
    if (current) return tl::unexpected(StoreError::conflict(*current));
    return {};
  }
  if (!current) return tl::unexpected(StoreError::not_found());
  if (current->rev != *parent_rev) return tl::unexpected(StoreError::conflict(*current));
  return {};
}

}  // namespace tarnelo::vaultstore
