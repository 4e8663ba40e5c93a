// Loaded into a program under test with LD_PRELOAD: every flock that takes
// an exclusive lock on a file lying directly in a folder whose path ends
// with SLOW_LOCK_DIR is granted as usual and then waits SLOW_LOCK_MS before
// it returns, as a process the machine holds up right after it took a lock.
// A test of what others meet in that moment.
//
//   LD_PRELOAD=build/libtarnelo_slow_lock.so SLOW_LOCK_DIR=/turns SLOW_LOCK_MS=1500 tarnelo …
#include "fd_folder.hpp"

#include <dlfcn.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

bool slowed(int fd) {
  static const char* const dir = std::getenv("SLOW_LOCK_DIR");
  return tarnelo::preload::fd_in_folder_ending(fd, dir);
}

}  // namespace

extern "C" int flock(int fd, int operation) {
  static const auto real = reinterpret_cast<int (*)(int, int)>(::dlsym(RTLD_NEXT, "flock"));
  const int r = real(fd, operation);
  if (r != 0 || (operation & LOCK_EX) == 0 || !slowed(fd)) return r;
  const int saved = errno;
  const char* ms = std::getenv("SLOW_LOCK_MS");
  const long wait = ms ? std::strtol(ms, nullptr, 10) : 1000;
  timespec t{wait / 1000, (wait % 1000) * 1'000'000};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
  errno = saved;
  return r;
}
