// Channels between threads: one-shot, bounded multi-producer queue and
// watched value. All are small templates over a mutex and a condition
// variable. The broadcast (with "lagged by n") is in runtime/broadcast.hpp
// and the notify with a stored permit in runtime/notify.hpp, both included
// here.
//
// Every waiting call takes a std::stop_token (a stopped token ends the wait
// at once) and, where useful, a time limit. All types are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/notify.hpp"

namespace tarnelo::platform::runtime {

namespace detail {
// Waits on cv until pred, the token stops, or the deadline passes.
template <class Pred>
bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token st,
                std::optional<Clock::time_point> deadline, Pred pred) {
  if (deadline) return cv.wait_until(lock, st, *deadline, pred);
  return cv.wait(lock, st, pred);
}
}  // namespace detail

// A value sent once. The receiver learns whether the sender went away.
template <class T>
class OneShot {
 public:
  struct State {
    std::mutex m;
    std::condition_variable_any cv;
    std::optional<T> value;
    bool closed = false;
  };
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender() { close(); }
    // false when the value was already sent.
    bool send(T value) {
      if (!s_) return false;
      {
        std::lock_guard l(s_->m);
        if (s_->closed) return false;
        s_->value = std::move(value);
        s_->closed = true;
      }
      s_->cv.notify_all();
      s_.reset();
      return true;
    }

   private:
    void close() {
      if (!s_) return;
      {
        std::lock_guard l(s_->m);
        s_->closed = true;
      }
      s_->cv.notify_all();
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    // The value; nullopt when the sender was dropped, the token stopped or
    // the time ran out.
    std::optional<T> recv(std::stop_token st = {}, std::optional<Clock::duration> timeout = std::nullopt) {
      std::unique_lock l(s_->m);
      std::optional<Clock::time_point> deadline;
      if (timeout) deadline = Clock::now() + *timeout;
      detail::wait_until(s_->cv, l, st, deadline, [&] { return s_->closed; });
      if (!s_->value) return std::nullopt;
      std::optional<T> out = std::move(s_->value);
      s_->value.reset();
      return out;
    }

   private:
    std::shared_ptr<State> s_;
  };
  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

// A bounded queue: senders wait while it is full; close() wakes everyone.
template <class T>
class Mpsc {
 public:
  explicit Mpsc(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // false when closed (or stopped / timed out while waiting for room).
  bool send(T value, std::stop_token st = {}, std::optional<Clock::duration> timeout = std::nullopt) {
    std::unique_lock l(m_);
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    if (!detail::wait_until(cv_, l, st, deadline, [&] { return closed_ || q_.size() < capacity_; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(value));
    auto listener = listener_;
    l.unlock();
    cv_.notify_all();
    wake_listener(listener);
    return true;
  }
  bool try_send(T value) {
    std::shared_ptr<Notify> listener;
    {
      std::lock_guard l(m_);
      if (closed_ || q_.size() >= capacity_) return false;
      q_.push_back(std::move(value));
      listener = listener_;
    }
    cv_.notify_all();
    wake_listener(listener);
    return true;
  }
  // A consumer that waits on several sources at once: `n` is also woken by
  // every send and by close.
  void set_listener(std::shared_ptr<Notify> n) {
    std::lock_guard l(m_);
    listener_ = std::move(n);
  }
  // Closed and nothing left to take.
  bool drained() const {
    std::lock_guard l(m_);
    return closed_ && q_.empty();
  }
  // Next value; nullopt when closed and drained, stopped, or timed out.
  std::optional<T> recv(std::stop_token st = {}, std::optional<Clock::duration> timeout = std::nullopt) {
    std::unique_lock l(m_);
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    detail::wait_until(cv_, l, st, deadline, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    l.unlock();
    cv_.notify_all();
    return v;
  }
  std::optional<T> try_recv() {
    std::unique_lock l(m_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    l.unlock();
    cv_.notify_all();
    return v;
  }
  void close() {
    std::shared_ptr<Notify> listener;
    {
      std::lock_guard l(m_);
      closed_ = true;
      listener = listener_;
    }
    cv_.notify_all();
    wake_listener(listener);
  }
  bool closed() const {
    std::lock_guard l(m_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard l(m_);
    return q_.size();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  std::size_t capacity_;
  bool closed_ = false;
  std::shared_ptr<Notify> listener_;
  static void wake_listener(const std::shared_ptr<Notify>& n);
};

// A value with a version; every set() wakes every waiter. publish() lets the
// writer decide whether a change counts (only counted changes advance the
// version and wake anyone); close() tells waiters no writer is left.
template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}
  // f(T&) rewrites the value under the lock and answers whether it counts.
  template <class F>
  bool publish(F&& f) {
    bool counted;
    {
      std::lock_guard l(m_);
      counted = f(value_);
      if (counted) {
        ++version_;
        listeners_.ring();
      }
    }
    if (counted) cv_.notify_all();
    return counted;
  }
  void close() {
    {
      std::lock_guard l(m_);
      closed_ = true;
      listeners_.ring();
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard l(m_);
    return closed_;
  }
  // Every counted change and the close from now on also ring `n`, until it
  // is removed; const like the waits, which a listener stands in for.
  void add_listener(std::shared_ptr<Notify> n) const {
    std::lock_guard l(m_);
    listeners_.add(std::move(n));
  }
  void remove_listener(const Notify* n) const {
    std::lock_guard l(m_);
    listeners_.remove(n);
  }
  // The value and its version, read together.
  std::pair<T, std::uint64_t> get_versioned() const {
    std::lock_guard l(m_);
    return {value_, version_};
  }
  void set(T v) {
    {
      std::lock_guard l(m_);
      value_ = std::move(v);
      ++version_;
      listeners_.ring();
    }
    cv_.notify_all();
  }
  T get() const {
    std::lock_guard l(m_);
    return value_;
  }
  std::uint64_t version() const {
    std::lock_guard l(m_);
    return version_;
  }
  // Waits until the version differs from `seen`; answers the new version
  // (or `seen` when stopped or timed out).
  std::uint64_t wait_changed(std::uint64_t seen, std::stop_token st = {},
                             std::optional<Clock::duration> timeout = std::nullopt) const {
    std::unique_lock l(m_);
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    detail::wait_until(cv_, l, st, deadline, [&] { return version_ != seen || closed_; });
    return version_;
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable_any cv_;
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  mutable Listeners listeners_;
};

template <class T>
void Mpsc<T>::wake_listener(const std::shared_ptr<Notify>& n) {
  if (n) n->notify_one();
}

// Sleeps until the deadline or the token stops; true when the full time passed.
bool sleep_for(std::stop_token st, Clock::duration d);

}  // namespace tarnelo::platform::runtime
