// Loaded into a program under test with LD_PRELOAD: the first
// FAIL_ALLOC_COUNT allocations through operator new made on the thread named
// FAIL_ALLOC_THREAD throw std::bad_alloc, as they would with memory nearly
// gone, and every other allocation goes on as usual. A test of what the
// program does with work it has no memory for, without depending on where
// an address space limit happens to bite first.
//
//   LD_PRELOAD=build/libtarnelo_fail_alloc.so FAIL_ALLOC_THREAD=copy-events FAIL_ALLOC_COUNT=100 tarnelo …
//
// Nothing here allocates: the thread's name comes from prctl, the settings
// from getenv.
#include <sys/prctl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<long> g_failed{0};

long fail_count() {
  static const long count = [] {
    const char* text = std::getenv("FAIL_ALLOC_COUNT");
    return text ? std::atol(text) : 0L;
  }();
  return count;
}

bool should_fail() {
  static const char* const thread = std::getenv("FAIL_ALLOC_THREAD");
  if (!thread || g_failed.load(std::memory_order_relaxed) >= fail_count()) return false;
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name) != 0 || std::strncmp(name, thread, 15) != 0) return false;
  return g_failed.fetch_add(1) < fail_count();
}

void* allocate(std::size_t n) {
  if (should_fail()) throw std::bad_alloc();
  if (n == 0) n = 1;
  while (true) {
    if (void* p = std::malloc(n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
