// Loaded into a program under test with LD_PRELOAD: right before the program
// renames one of its staged files (a name ending in ".part", or ".part.swap"
// while it trades places) onto the file named SAVE_BEFORE_INSTALL_NAME,
// another program saves that file the way an editor does,
// SAVE_BEFORE_INSTALL_TEXT written whole beside it and renamed over it; once
// per run. A test of a save that comes after the program last
// looked at the file and before its own rename.
//
//   LD_PRELOAD=build/libtarnelo_save_before_install.so SAVE_BEFORE_INSTALL_NAME=n.md
//   SAVE_BEFORE_INSTALL_TEXT='saved meanwhile' tarnelo …
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> g_saved{false};

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

bool ends_with(const char* text, const char* tail) {
  const std::size_t a = std::strlen(text), b = std::strlen(tail);
  return a >= b && std::strcmp(text + a - b, tail) == 0;
}

const char* leaf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void save_first(const char* from, int dirfd, const char* to) {
  static const char* const name = std::getenv("SAVE_BEFORE_INSTALL_NAME");
  static const char* const text = std::getenv("SAVE_BEFORE_INSTALL_TEXT");
  const bool staged = ends_with(from, ".part") || ends_with(from, ".part.swap");
  if (!name || !*name || !text || !staged || std::strcmp(leaf(to), name) != 0) return;
  if (g_saved.exchange(true)) return;
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  // The staged file's target is named relative to its folder: the save's
  // own file goes beside it there.
  const char* swap = ".editor-save.swp";
  const int fd = ::openat(dirfd, swap, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::size_t len = std::strlen(text);
  const bool whole = ::write(fd, text, len) == static_cast<ssize_t>(len);
  ::close(fd);
  if (whole) (void)real(dirfd, swap, dirfd, to);
}

}  // namespace

extern "C" {

int renameat(int olddir, const char* from, int newdir, const char* to) {
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  save_first(from, newdir, to);
  return real(olddir, from, newdir, to);
}

int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned int flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  save_first(from, newdir, to);
  return real(olddir, from, newdir, to, flags);
}

}  // extern "C"
