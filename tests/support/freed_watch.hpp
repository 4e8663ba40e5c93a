// Watches what the program gives back to the heap: while a watch is alive,
// every block freed through operator delete is searched for its patterns
// first, so a test can show that a secret was wiped before its memory went.
//
// The test binary must hold heap_counter.hpp's replacement operators (one of
// its sources defines TARNELO_HEAP_COUNTER_REPLACES_NEW), since the watch
// sees only what goes through them.
#pragma once

#include "support/heap_counter.hpp"

#include <atomic>
#include <cstring>
#include <string_view>

namespace tarnelo::testing::freed {

inline std::atomic<const std::string_view*> g_patterns{nullptr};
inline std::atomic<std::size_t> g_pattern_count{0};
inline std::atomic<std::size_t> g_found{0};

inline void look(void* p) {
  const std::string_view* patterns = g_patterns.load(std::memory_order_acquire);
  if (!patterns) return;
  const std::size_t size = malloc_usable_size(p);
  const std::size_t n = g_pattern_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i)
    if (!patterns[i].empty() && size >= patterns[i].size() &&
        ::memmem(p, size, patterns[i].data(), patterns[i].size()) != nullptr)
      g_found.fetch_add(1, std::memory_order_relaxed);
}

// While alive, counts the freed blocks holding any of the patterns (which
// must outlive it).
class Watch {
 public:
  Watch(const std::string_view* patterns, std::size_t count) {
    g_found = 0;
    g_pattern_count.store(count, std::memory_order_release);
    g_patterns.store(patterns, std::memory_order_release);
    heap::g_before_free.store(&look, std::memory_order_release);
  }
  ~Watch() {
    heap::g_before_free.store(nullptr, std::memory_order_release);
    g_patterns.store(nullptr, std::memory_order_release);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  std::size_t found() const { return g_found.load(); }
};

}  // namespace tarnelo::testing::freed
