// Loaded into a program under test with LD_PRELOAD: every read of a file that
// lies directly in a folder whose path ends with FAIL_READ_DIR fails with
// EIO, as on a disk whose blocks went bad, and every other read goes on as
// usual. A test of what the program does when bytes it wrote itself cannot
// be read back.
//
//   LD_PRELOAD=build/libtarnelo_fail_read.so FAIL_READ_DIR=/.tarnelo/tmp tarnelo …
#include "fd_folder.hpp"

#include <dlfcn.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool refused(int fd) {
  static const char* const dir = std::getenv("FAIL_READ_DIR");
  return tarnelo::preload::fd_in_folder_ending(fd, dir);
}

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t n) {
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  if (refused(fd)) return errno = EIO, -1;
  return real(fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  if (refused(fd)) return errno = EIO, -1;
  return real(fd, buf, n, at);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t at) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
  if (refused(fd)) return errno = EIO, -1;
  return real(fd, buf, n, at);
}

ssize_t preadv2(int fd, const struct iovec* io, int count, off_t at, int flags) {
  static const auto real = next<ssize_t (*)(int, const struct iovec*, int, off_t, int)>("preadv2");
  if (refused(fd)) return errno = EIO, -1;
  return real(fd, io, count, at, flags);
}

ssize_t preadv64v2(int fd, const struct iovec* io, int count, off_t at, int flags) {
  static const auto real = next<ssize_t (*)(int, const struct iovec*, int, off_t, int)>("preadv64v2");
  if (refused(fd)) return errno = EIO, -1;
  return real(fd, io, count, at, flags);
}

}  // extern "C"
