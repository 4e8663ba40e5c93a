// Counts the bytes the program holds on the heap through operator new, so a
// test can bound the memory a piece of code keeps. Unlike the resident set,
// this means the same in the plain and the sanitizer builds (whose shadow
// memory and quarantine inflate the resident set).
//
// Any source may include it to read the counts; exactly one source file of a
// test binary defines TARNELO_HEAP_COUNTER_REPLACES_NEW before including it,
// which replaces the global operator new and delete, every form of them, so nothing allocated by one
// allocator is freed by another (the standard library's nothrow and aligned
// forms would otherwise still come from the default ones).
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tarnelo::testing::heap {

inline std::atomic<std::int64_t> g_live{0};
inline std::atomic<std::int64_t> g_peak{0};

inline void count_in(void* p) {
  const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
inline void count_out(void* p) {
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}
inline void* allocate(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  count_in(p);
  return p;
}
inline void* allocate_aligned(std::size_t n, std::align_val_t al) {
  const auto a = static_cast<std::size_t>(al);
  // aligned_alloc wants a size that is a multiple of the alignment.
  void* p = std::aligned_alloc(a, ((n ? n : 1) + a - 1) / a * a);
  if (!p) throw std::bad_alloc();
  count_in(p);
  return p;
}
// Looks at each block just before it is freed, when set (freed_watch.hpp).
inline std::atomic<void (*)(void*)> g_before_free{nullptr};

inline void release(void* p) noexcept {
  if (!p) return;
  if (auto look = g_before_free.load(std::memory_order_acquire)) look(p);
  count_out(p);
  std::free(p);
}

// Bytes held now through operator new.
inline std::int64_t live() { return g_live.load(); }
// The most held at once since the last reset_peak().
inline std::int64_t peak() { return g_peak.load(); }
inline void reset_peak() { g_peak.store(g_live.load()); }

}  // namespace tarnelo::testing::heap

#ifdef TARNELO_HEAP_COUNTER_REPLACES_NEW
void* operator new(std::size_t n) { return tarnelo::testing::heap::allocate(n); }
void* operator new[](std::size_t n) { return tarnelo::testing::heap::allocate(n); }
void operator delete(void* p) noexcept { tarnelo::testing::heap::release(p); }
void operator delete[](void* p) noexcept { tarnelo::testing::heap::release(p); }
void operator delete(void* p, std::size_t) noexcept { tarnelo::testing::heap::release(p); }
void operator delete[](void* p, std::size_t) noexcept { tarnelo::testing::heap::release(p); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return tarnelo::testing::heap::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return tarnelo::testing::heap::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { tarnelo::testing::heap::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { tarnelo::testing::heap::release(p); }
void* operator new(std::size_t n, std::align_val_t a) { return tarnelo::testing::heap::allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return tarnelo::testing::heap::allocate_aligned(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return tarnelo::testing::heap::allocate_aligned(n, a);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return tarnelo::testing::heap::allocate_aligned(n, a);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, std::align_val_t) noexcept { tarnelo::testing::heap::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { tarnelo::testing::heap::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { tarnelo::testing::heap::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { tarnelo::testing::heap::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { tarnelo::testing::heap::release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { tarnelo::testing::heap::release(p); }
#endif
