// The folders the store keeps in a copy: the trash at the root, `.tarnelo`,
// and under it the staging folder, its staged chunks and the kept versions.
// Whoever can write the copy's folder can put a link or a FIFO in the place
// of one. The store never writes through such a thing (a link out of the
// copy or into the user's own folders alike), and it does not leave it
// there either, where every write and delete of the copy would fail on it:
// it is set aside into the trash, itself and untouched, and the folder
// made. A regular file under one of these names holds someone's bytes,
// which the trash would purge in time: it stays, and the step that needs
// the folder fails naming it.
//
// The trash cannot go into itself. A new trash is made beside it under
// ".trash.new-<ULID>", what stood at ".trash" moves into that folder as
// "<ULID>/.trash", and the new folder is renamed to ".trash". A stop between
// those renames leaves the new folder, which the next opening renames or
// empties into the trash (settle_trash).
#include "store_internal.hpp"

#include "base/log.hpp"
#include "base/try.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace tarnelo::vaultstore {

namespace {

constexpr std::string_view kTrash = ".trash";
constexpr std::string_view kTrashBeingMade = ".trash.new-";

// `name` in `parent` opened O_PATH when it is a folder itself, not a link
// to one: the descriptor, or -errno (-ENOTDIR for anything else there).
int open_own_folder_at(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -ENOTDIR;
  }
  return fd;
}

// The vault id goes in the line where the caller knows it (the opening).
void note_set_aside(std::string_view vault, std::string_view rel, const std::string& target) {
  constexpr std::string_view kText = "something in the place of the store's own file was moved to the trash";
  if (vault.empty()) log::warn(kLogTarget, kText, {{"path", std::string(rel)}, {"name", target}});
  else log::warn(kLogTarget, kText, {{"vault", std::string(vault)}, {"path", std::string(rel)}, {"name", target}});
}

void note_not_set_aside(std::string_view vault, std::string_view rel, int err) {
  constexpr std::string_view kText = "something in the place of the store's own file could not be moved to the trash";
  const std::string error = contracts::store_error_text(disk::os_error(err, rel));
  if (vault.empty()) log::warn(kLogTarget, kText, {{"path", std::string(rel)}, {"error", error}});
  else log::warn(kLogTarget, kText, {{"vault", std::string(vault)}, {"path", std::string(rel)}, {"error", error}});
}

// The names in the folder `name` of `parent` (not through a link); none
// when it cannot be read.
std::optional<std::vector<std::string>> names_in(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

// Whether the root's folder `made_name` is a new trash as set_aside_trash
// makes it: one folder named by a ULID, holding nothing or ".trash". A
// folder of the user's that happens to bear such a name is left alone.
bool made_by_the_store(int rootfd, const std::string& made_name) {
  auto names = names_in(rootfd, made_name.c_str());
  if (!names || names->size() > 1) return false;
  if (names->empty()) return true;
  const std::string& id = names->front();
  if (!contracts::Ulid::parse(id)) return false;
  disk::Fd made(open_own_folder_at(rootfd, made_name.c_str()));
  if (!made.valid()) return false;
  auto inner = names_in(made.get(), id.c_str());
  return inner && (inner->empty() || (inner->size() == 1 && inner->front() == kTrash));
}

// Renames every entry of the root's folder `made_name` into the trash
// `trash`, then removes the folder when that emptied it.
void empty_into_trash(int rootfd, const std::string& made_name, int trash, std::string_view vault) {
  disk::Fd made(open_own_folder_at(rootfd, made_name.c_str()));
  auto names = names_in(rootfd, made_name.c_str());
  if (!made.valid() || !names) return;
  for (const auto& n : *names) {
    const int r = disk::rename_noreplace(made.get(), n.c_str(), trash, n.c_str());
    if (r == 0) note_set_aside(vault, made_name + "/" + n, std::string(kTrash) + "/" + n);
    else note_not_set_aside(vault, made_name + "/" + n, -r);
  }
  disk::sync_dir(trash);
  (void)::unlinkat(rootfd, made_name.c_str(), AT_REMOVEDIR);
}

// Sets aside whatever stands at ".trash" (no folder) as described above.
// True when ".trash" is free or a folder afterwards.
bool set_aside_trash(int rootfd, std::string_view vault) {
  const std::string id = contracts::Ulid::generate().str();
  const std::string made_name = std::string(kTrashBeingMade) + id;
  if (::mkdirat(rootfd, made_name.c_str(), 0777) != 0) {
    note_not_set_aside(vault, kTrash, errno);
    return false;
  }
  const int made_fd = open_own_folder_at(rootfd, made_name.c_str());
  disk::Fd made(made_fd >= 0 ? made_fd : -1);
  int sub_fd = made_fd;
  if (made.valid())
    sub_fd = ::mkdirat(made.get(), id.c_str(), 0777) == 0 ? open_own_folder_at(made.get(), id.c_str()) : -errno;
  disk::Fd sub(sub_fd >= 0 ? sub_fd : -1);
  if (!sub.valid()) {
    note_not_set_aside(vault, kTrash, -sub_fd);
    if (made.valid()) (void)::unlinkat(made.get(), id.c_str(), AT_REMOVEDIR);
    (void)::unlinkat(rootfd, made_name.c_str(), AT_REMOVEDIR);
    return false;
  }
  const int moved = disk::rename_noreplace(rootfd, ".trash", sub.get(), ".trash");
  if (moved != 0 && moved != -ENOENT) {
    note_not_set_aside(vault, kTrash, -moved);
    (void)::unlinkat(made.get(), id.c_str(), AT_REMOVEDIR);
    (void)::unlinkat(rootfd, made_name.c_str(), AT_REMOVEDIR);
    return false;
  }
  disk::sync_dir(sub.get());
  disk::sync_dir(rootfd);
  if (moved == 0) note_set_aside(vault, kTrash, std::string(kTrash) + "/" + id + "/.trash");
  const int placed = disk::rename_noreplace(rootfd, made_name.c_str(), rootfd, ".trash");
  if (placed == 0) {
    disk::sync_dir(rootfd);
    return true;
  }
  // Another process made the trash meanwhile: what was set aside goes in.
  disk::Fd trash(open_own_folder_at(rootfd, ".trash"));
  if (!trash.valid()) return false;
  empty_into_trash(rootfd, made_name, trash.get(), vault);
  return true;
}

}  // namespace

StoreResult<TrashPlace> trash_place(int rootfd, std::string_view rel, std::string_view vault) {
  auto trash = own_folder(rootfd, kTrash, MakeOwn::IfMissing, vault);
  TARNELO_TRY(trash);
  const std::string id = contracts::Ulid::generate().str();
  const std::size_t slash = rel.rfind('/');
  const std::string folders = slash == std::string_view::npos ? id : id + "/" + std::string(rel.substr(0, slash));
  std::string last(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  // Folders made new under a new name: nothing on the way is followed.
  auto into = disk::make_dirs(trash->get(), folders, "the trash folder", disk::Follow::NoSymlinks);
  TARNELO_TRY(into);
  return TrashPlace{disk::Parent{std::move(*into), std::move(last)},
                    std::string(kTrash) + "/" + id + "/" + std::string(rel)};
}

bool move_aside(int rootfd, int dir, const char* name, const std::string& rel, std::string_view vault) {
  auto to = trash_place(rootfd, rel, vault);
  if (!to) {
    note_not_set_aside(vault, rel, ENOTDIR);
    return false;
  }
  const int r = disk::rename_noreplace(dir, name, to->place.dir.get(), to->place.name.c_str());
  if (r == -ENOENT) return true;  // gone meanwhile: another writer set it aside
  if (r != 0) {
    note_not_set_aside(vault, rel, -r);
    return false;
  }
  disk::sync_dir(to->place.dir.get());
  disk::sync_dir(dir);
  note_set_aside(vault, rel, to->shown);
  return true;
}

StoreResult<disk::Fd> own_folder(int rootfd, std::string_view rel, MakeOwn make, std::string_view vault) {
  const auto segments = nonempty_segments(rel);
  disk::Fd cur;
  std::string prefix;
  for (const auto segment : segments) {
    const int parent = cur.valid() ? cur.get() : rootfd;
    if (!prefix.empty()) prefix += '/';
    prefix.append(segment);
    const std::string name(segment);
    int fd = -ENOENT;
    // A few rounds: another writer may set the same thing aside, or make
    // the folder, between the look and the step.
    for (int round = 0; round < 4; ++round) {
      fd = open_own_folder_at(parent, name.c_str());
      if (fd >= 0) break;
      if (fd == -ENOENT) {
        if (make == MakeOwn::No) return disk::Fd();
        if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
          return tl::unexpected(disk::os_error(errno, prefix));
        continue;
      }
      if (fd != -ENOTDIR && fd != -ELOOP) return tl::unexpected(disk::os_error(-fd, prefix));
      struct stat st{};
      if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        return tl::unexpected(disk::os_error(ENOTDIR, prefix));
      const bool aside = prefix == kTrash ? set_aside_trash(rootfd, vault)
                                          : move_aside(rootfd, parent, name.c_str(), prefix, vault);
      if (!aside) break;
    }
    if (fd < 0) return tl::unexpected(disk::kind_error(ENOTDIR, prefix + " is not a folder of the store's"));
    cur = disk::Fd(fd);
  }
  return cur;
}

void settle_trash(int rootfd, std::string_view vault) {
  (void)own_folder(rootfd, kTrash, MakeOwn::No, vault);
  auto top = names_in(rootfd, ".");
  if (!top) return;
  for (const auto& name : *top) {
    if (!name.starts_with(kTrashBeingMade)) continue;
    if (!contracts::Ulid::parse(std::string_view(name).substr(kTrashBeingMade.size()))) continue;
    if (!made_by_the_store(rootfd, name)) continue;
    if (disk::rename_noreplace(rootfd, name.c_str(), rootfd, ".trash") == 0) {
      disk::sync_dir(rootfd);
      continue;
    }
    auto trash = own_folder(rootfd, kTrash, MakeOwn::IfMissing, vault);
    if (trash) empty_into_trash(rootfd, name, trash->get(), vault);
  }
}

}  // namespace tarnelo::vaultstore
