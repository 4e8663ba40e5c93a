// Loaded into a program under test with LD_PRELOAD: every read of a file
// named WRITE_WHILE_READ_NAME is followed by a write to that file (a new
// counter over its first bytes), so no two reads of the program ever see
// one version of it. A file another program writes to all the time, with
// no scheduler to decide whether the writer happened to run between the
// reads.
//
//   LD_PRELOAD=build/libtarnelo_write_while_read.so WRITE_WHILE_READ_NAME=busy.log tarnelo …
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// The file's path when it is the one named, else empty.
bool named_path(int fd, char (&path)[4096]) {
  static const char* const name = std::getenv("WRITE_WHILE_READ_NAME");
  if (!name || !*name) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const char* slash = std::strrchr(path, '/');
  return slash && std::strcmp(slash + 1, name) == 0;
}

void write_after_read(int fd, ssize_t read) {
  static std::atomic<unsigned long> counter{0};
  char path[4096];
  if (read <= 0 || !named_path(fd, path)) return;
  const int saved = errno;
  const int out = ::open(path, O_WRONLY | O_CLOEXEC);
  if (out >= 0) {
    char text[32];
    const int len = std::snprintf(text, sizeof text, "%020lu", ++counter);
    (void)::pwrite(out, text, static_cast<std::size_t>(len), 0);
    ::close(out);
  }
  errno = saved;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t n) {
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  const ssize_t got = real(fd, buf, n);
  write_after_read(fd, got);
  return got;
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  const ssize_t got = real(fd, buf, n, at);
  write_after_read(fd, got);
  return got;
}

ssize_t pread64(int fd, void* buf, size_t n, off_t at) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
  const ssize_t got = real(fd, buf, n, at);
  write_after_read(fd, got);
  return got;
}

}  // extern "C"
