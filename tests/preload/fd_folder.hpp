// Shared by the LD_PRELOAD modules: whether an open descriptor names a file
// lying directly in a folder whose path ends with `dir` (an environment
// variable's value; none or empty matches nothing).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace tarnelo::preload {

inline bool fd_in_folder_ending(int fd, const char* dir) {
  if (!dir || !*dir) return false;
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  char* slash = std::strrchr(path, '/');
  if (!slash) return false;
  *slash = '\0';
  const std::size_t want = std::strlen(dir), have = std::strlen(path);
  return have >= want && std::strcmp(path + have - want, dir) == 0;
}

}  // namespace tarnelo::preload
