// A value behind a read-write lock that remembers failure.
//
// A writer whose change throws leaves the value in an unknown state, so the
// lock is marked failed ("poisoned") for the rest of the process: later
// readers and writers are told, by the lock's name, instead of working on a
// half-changed value. A reader that throws does not mark the lock.
//
//   Guarded<Prefs> prefs("prefs lock");
//   auto theme = prefs.read([](const Prefs& p) { return p.theme; });   // expected<string, LockFailed>
//   auto done  = prefs.write([](Prefs& p) { p.theme = "light"; });
#pragma once

#include <tl/expected.hpp>

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace tarnelo::platform::runtime {

struct LockFailed {
  std::string name;  // "prefs lock", "registry lock", …
};

template <class T>
class Guarded {
 public:
  explicit Guarded(std::string name, T value = T{}) : name_(std::move(name)), value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class F>
  auto read(F&& f) const -> tl::expected<std::invoke_result_t<F, const T&>, LockFailed> {
    using R = std::invoke_result_t<F, const T&>;
    std::shared_lock lock(m_);
    if (failed_.load()) return tl::unexpected(LockFailed{name_});
    if constexpr (std::is_void_v<R>) {
      f(value_);
      return {};
    } else {
      return f(value_);
    }
  }

  // Runs f under the write side; an exception escaping f marks the lock
  // failed and is answered as LockFailed.
  template <class F>
  auto write(F&& f) -> tl::expected<std::invoke_result_t<F, T&>, LockFailed> {
    using R = std::invoke_result_t<F, T&>;
    std::unique_lock lock(m_);
    if (failed_.load()) return tl::unexpected(LockFailed{name_});
    try {
      if constexpr (std::is_void_v<R>) {
        f(value_);
        return {};
      } else {
        return f(value_);
      }
    } catch (...) {
      failed_.store(true);
      return tl::unexpected(LockFailed{name_});
    }
  }

  bool failed() const { return failed_.load(); }
  const std::string& name() const { return name_; }
  // Tests: mark the lock as a failed writer would.
  void mark_failed() { failed_.store(true); }

 private:
  std::string name_;
  mutable std::shared_mutex m_;
  T value_;
  std::atomic<bool> failed_{false};
};

}  // namespace tarnelo::platform::runtime
