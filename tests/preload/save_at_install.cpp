// Loaded into a program under test with LD_PRELOAD: around the moment the
// program renames one of its staged files (a name ending in ".part", or
// ".part.swap" while it trades places) onto the file named
// SAVE_AT_INSTALL_NAME, another program saves that file with
// SAVE_AT_INSTALL_TEXT; once per run. A test of a save that lands between
// the program's last look at the file and its own rename, or right after
// the rename and before the program looks at what it installed.
//
//   SAVE_AT_INSTALL_WHEN  "before" (the default) or "after" the rename
//   SAVE_AT_INSTALL_HOW   how the editor saves:
//     "rename"   written whole beside it and renamed over it (the default;
//                sed -i, most editors)
//     "inplace"  truncated and written into the same file (vim with
//                backupcopy=yes)
//     "backup"   the file renamed to "<name>~" as a backup and a new file
//                written in its place (vim with backupcopy=no)
//   SAVE_AT_INSTALL_KILL  "1": the program is killed (SIGKILL) right after
//                the rename, before it can look at what came out of it
//
//   LD_PRELOAD=build/libtarnelo_save_at_install.so SAVE_AT_INSTALL_NAME=n.md
//   SAVE_AT_INSTALL_TEXT='saved meanwhile' tarnelo …
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> g_done{false};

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

const char* env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

bool write_whole(int fd, const char* text) {
  const std::size_t len = std::strlen(text);
  return ::write(fd, text, len) == static_cast<ssize_t>(len);
}

// The editor's save of `to` inside `dirfd`.
void save(int dirfd, const char* to) {
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  const char* text = env("SAVE_AT_INSTALL_TEXT", "");
  const std::string how = env("SAVE_AT_INSTALL_HOW", "rename");
  if (how == "inplace") {
    const int fd = ::openat(dirfd, to, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return;
    (void)write_whole(fd, text);
    ::close(fd);
    return;
  }
  if (how == "backup") {
    const std::string backup = std::string(to) + "~";
    if (real(dirfd, to, dirfd, backup.c_str()) != 0) return;
    const int fd = ::openat(dirfd, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)write_whole(fd, text);
    ::close(fd);
    return;
  }
  const char* swap = ".editor-save.swp";
  const int fd = ::openat(dirfd, swap, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool whole = write_whole(fd, text);
  ::close(fd);
  if (whole) (void)real(dirfd, swap, dirfd, to);
}

// Whether this rename is the one the test waits for; claims it once.
bool wanted(const char* from, const char* to) {
  const char* name = std::getenv("SAVE_AT_INSTALL_NAME");
  const bool staged = ends_with(from, ".part") || ends_with(from, ".part.swap");
  if (!name || !*name || !staged || std::strcmp(leaf(to), name) != 0) return false;
  return !g_done.exchange(true);
}

// Around the real rename; `rename` runs it and answers its result.
template <class Rename>
int around(const char* from, int newdir, const char* to, Rename rename) {
  if (!wanted(from, to)) return rename();
  const bool after = std::strcmp(env("SAVE_AT_INSTALL_WHEN", "before"), "after") == 0;
  const bool kill = std::strcmp(env("SAVE_AT_INSTALL_KILL", ""), "1") == 0;
  // The staged file's target is named relative to its folder: the save's
  // own files go beside it there.
  if (!after) save(newdir, to);
  const int r = rename();
  const int err = errno;
  if (r == 0 && after) save(newdir, to);
  if (r == 0 && kill) ::raise(SIGKILL);
  errno = err;
  return r;
}

}  // namespace

extern "C" {

int renameat(int olddir, const char* from, int newdir, const char* to) {
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  return around(from, newdir, to, [&] { return real(olddir, from, newdir, to); });
}

int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned int flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return around(from, newdir, to, [&] { return real(olddir, from, newdir, to, flags); });
}

}  // extern "C"
