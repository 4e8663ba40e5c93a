/*
 * Opens the root, files and folders of a copy relative to a root descriptor. A relative path goes
 * through disk::real_rel before the open, so the open uses the name that call answers.
 */
#include "vaultstore/beneath.hpp"

#include "store_internal.hpp"

#include <fcntl.h>

namespace tarnelo::vaultstore {

tl::expected<base::Fd, contracts::StoreError> open_copy_root(const std::filesystem::path& root) {
  return disk::open_root(root, false);
}

tl::expected<base::Fd, contracts::StoreError> open_in_copy(int rootfd, std::string_view rel, int flags,
                                                                 mode_t mode) {
  // A negative fd carries the errno, hence -fd below. The error names the path as the caller gave
  // it, not the resolved one, and an empty path, the root itself, as ".".
  const std::string resolved = disk::real_rel(rootfd, rel);
  const int fd = disk::open_beneath(rootfd, resolved, flags, mode);
  if (fd >= 0) return base::Fd(fd);
  return tl::unexpected(disk::beneath_error(-fd, rel.empty() ? std::string_view(".") : rel));
}

tl::expected<base::Fd, contracts::StoreError> open_file_in_copy(int rootfd, std::string_view rel) {
  const std::string resolved = disk::real_rel(rootfd, rel);
  const int fd = disk::open_file_beneath(rootfd, resolved);
  if (fd >= 0) return base::Fd(fd);
  return tl::unexpected(disk::beneath_error(-fd, rel.empty() ? std::string_view(".") : rel));
}

std::string name_on_disk(int rootfd, std::string_view rel) { return disk::real_rel(rootfd, rel); }

tl::expected<base::Fd, contracts::StoreError> make_store_folder(int rootfd, std::string_view rel) {
  return own_folder(rootfd, rel, MakeOwn::IfMissing);
}

}  // namespace tarnelo::vaultstore
