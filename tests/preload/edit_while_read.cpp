// Loaded into a program under test with LD_PRELOAD: while the program reads
// the file named EDIT_WHILE_READ_NAME, another program changes it; once per
// run. A read of that file whose bytes cover the offset EDIT_WHILE_READ_AT
// counts; the EDIT_WHILE_READ_NTH such read (1 unless set) is followed by the
// edit, before the program reads on:
//
//   EDIT_WHILE_READ_HOW  "ends" (the default): its first and last 4 KiB
//                        written over in place with 'E', the size kept;
//                        "cut": cut to nothing and EDIT_WHILE_READ_KEEP bytes
//                        of 'C' written, as a save caught half way
//   EDIT_WHILE_READ_DONE a file created once the edit is made, so the test
//                        knows it came
//
//   LD_PRELOAD=build/libtarnelo_edit_while_read.so EDIT_WHILE_READ_NAME=big.bin
//   EDIT_WHILE_READ_AT=16777216 EDIT_WHILE_READ_NTH=2 tarnelo …
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::atomic<bool> g_edited{false};
std::atomic<long> g_seen{0};
std::mutex g_mutex;

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

const char* env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The path the descriptor stands for, when its last name is the one asked.
std::string wanted_path(int fd) {
  const char* name = std::getenv("EDIT_WHILE_READ_NAME");
  if (!name || !*name) return {};
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return {};
  target[n] = '\0';
  const char* slash = std::strrchr(target, '/');
  const char* leaf = slash ? slash + 1 : target;
  return std::strcmp(leaf, name) == 0 ? std::string(target) : std::string();
}

void edit(const std::string& path) {
  const std::string how = env("EDIT_WHILE_READ_HOW", "ends");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (how == "cut" ? O_TRUNC : 0));
  if (fd < 0) return;
  if (how == "cut") {
    const std::string keep(std::strtoull(env("EDIT_WHILE_READ_KEEP", "0"), nullptr, 10), 'C');
    (void)::write(fd, keep.data(), keep.size());
  } else {
    struct stat st {};
    (void)::fstat(fd, &st);
    const std::string block(4096, 'E');
    (void)::pwrite(fd, block.data(), block.size(), 0);
    if (st.st_size > 4096) (void)::pwrite(fd, block.data(), block.size(), st.st_size - 4096);
  }
  ::close(fd);
  if (const char* done = std::getenv("EDIT_WHILE_READ_DONE"); done && *done) {
    const int d = ::open(done, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (d >= 0) ::close(d);
  }
}

// After a read of `got` bytes at `at` from `fd`.
void after_read(int fd, long long at, ssize_t got) {
  if (got <= 0 || at < 0 || g_edited.load()) return;
  const long long mark = std::strtoll(env("EDIT_WHILE_READ_AT", "0"), nullptr, 10);
  if (mark < at || mark >= at + got) return;
  const std::string path = wanted_path(fd);
  if (path.empty()) return;
  std::lock_guard lock(g_mutex);
  if (g_edited.load()) return;
  const long nth = std::strtol(env("EDIT_WHILE_READ_NTH", "1"), nullptr, 10);
  if (++g_seen < nth) return;
  edit(path);
  g_edited = true;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t len) {
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  const off_t at = g_edited.load() ? -1 : ::lseek(fd, 0, SEEK_CUR);
  const ssize_t r = real(fd, buf, len);
  if (at >= 0) after_read(fd, at, r);
  return r;
}

ssize_t pread64(int fd, void* buf, size_t len, off_t at) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
  const ssize_t r = real(fd, buf, len, at);
  after_read(fd, at, r);
  return r;
}

ssize_t pread(int fd, void* buf, size_t len, off_t at) { return pread64(fd, buf, len, at); }

ssize_t preadv2(int fd, const struct iovec* iov, int count, off_t at, int flags) {
  static const auto real = next<ssize_t (*)(int, const struct iovec*, int, off_t, int)>("preadv2");
  const ssize_t r = real(fd, iov, count, at, flags);
  after_read(fd, at, r);
  return r;
}

}  // extern "C"
