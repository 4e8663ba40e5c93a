#include "app/files/disk.hpp"

#include <sys/statvfs.h>

#include <cerrno>

namespace tarnelo::app {

std::optional<std::string> disk_cause(const std::vector<std::filesystem::path>& folders) {
  constexpr unsigned long long kFullBelow = 1024 * 1024;
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    const std::string named = "The disk holding \xE2\x80\x9C" + folder.string() + "\xE2\x80\x9D";
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) {
      // A file system shut down for its errors answers EIO even here.
      if (errno == EIO) return named + " fails to read or write";
      continue;
    }
    if (st.f_flag & ST_RDONLY) return named + " is read-only";
    if (static_cast<unsigned long long>(st.f_bavail) * st.f_frsize < kFullBelow) return named + " is full";
  }
  return std::nullopt;
}

}  // namespace tarnelo::app
