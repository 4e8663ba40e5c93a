// Loaded into a program under test with LD_PRELOAD: once KILL_ARMED is set
// in the program's own environment (it sets it itself right before the steps
// a test means), the KILL_AT-th rename or unlink it makes (rename, renameat,
// renameat2, unlink, unlinkat, remove; counted from 1 over every thread) ends it with
// SIGKILL, right before the call (KILL_WHEN=before) or right after it
// returned (KILL_WHEN=after). A test of what each step of a sequence of
// file-system changes leaves behind: it runs the program once per step,
// until a run ends by itself, fewer steps than KILL_AT being made.
//
//   LD_PRELOAD=build/libtarnelo_kill_at_step.so KILL_AT=3 KILL_WHEN=after tarnelo_update_crash quit DATA
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> g_steps{0};

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

long kill_at() {
  static const long at = [] {
    const char* text = std::getenv("KILL_AT");
    return text ? std::atol(text) : 0L;
  }();
  return at;
}

bool after() {
  static const bool a = [] {
    const char* text = std::getenv("KILL_WHEN");
    return text && std::strcmp(text, "after") == 0;
  }();
  return a;
}

// Whether this step is the one to end at; counts it while armed.
bool this_step() {
  if (kill_at() <= 0 || !std::getenv("KILL_ARMED")) return false;
  return g_steps.fetch_add(1) + 1 == kill_at();
}

template <class Call>
int step(Call&& call) {
  const bool here = this_step();
  if (here && !after()) ::kill(::getpid(), SIGKILL);
  const int r = call();
  if (here) ::kill(::getpid(), SIGKILL);
  return r;
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  return step([&] { return real(from, to); });
}

int renameat(int olddir, const char* from, int newdir, const char* to) {
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  return step([&] { return real(olddir, from, newdir, to); });
}

int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned int flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return step([&] { return real(olddir, from, newdir, to, flags); });
}

int unlink(const char* path) {
  static const auto real = next<int (*)(const char*)>("unlink");
  return step([&] { return real(path); });
}

// std::filesystem::remove goes through remove(3), whose own unlink is not
// one a preload can see.
int remove(const char* path) {
  static const auto real = next<int (*)(const char*)>("remove");
  return step([&] { return real(path); });
}

int unlinkat(int dir, const char* path, int flags) {
  static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
  return step([&] { return real(dir, path, flags); });
}

}  // extern "C"
