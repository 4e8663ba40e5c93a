// A notify with a stored permit, and the list of notifies a channel rings
// for a consumer that waits on several sources at once.
//
// Such a consumer keeps one Notify of its own, puts it on each of its
// sources (a watched value, a broadcast receiver, a queue, another notify)
// and waits on it alone: every change of a source rings it, so nothing
// needs a thread of its own to carry the news over. After each wake it
// looks at every source without waiting (try_recv, try_take, get); a ring
// that comes between that look and the next wait is kept as the permit.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace tarnelo::platform::runtime {

using Clock = std::chrono::steady_clock;

class Notify;

// The notifies to ring when a source changes. Not thread-safe by itself:
// the source keeps it under its own lock. Ringing takes only each notify's
// own lock, so it may be done with the source's lock held.
class Listeners {
 public:
  void add(std::shared_ptr<Notify> n) {
    if (n) list_.push_back(std::move(n));
  }
  // Takes out one entry of `n` (each add is matched by one remove).
  void remove(const Notify* n) {
    auto at = std::find_if(list_.begin(), list_.end(), [n](const std::shared_ptr<Notify>& held) { return held.get() == n; });
    if (at != list_.end()) list_.erase(at);
  }
  inline void ring() const;

 private:
  std::vector<std::shared_ptr<Notify>> list_;
};

// Wakes waiters; a notify_one with nobody waiting is kept for the next wait.
class Notify {
 public:
  void notify_one() {
    {
      std::lock_guard l(m_);
      if (waiting_ > 0)
        ++wakeups_;
      else
        permit_ = true;
      listeners_.ring();
    }
    cv_.notify_all();
  }
  // Wakes everyone waiting now, and stores one more permit.
  void notify_waiters_and_store() {
    {
      std::lock_guard l(m_);
      wakeups_ += waiting_;
      permit_ = true;
      listeners_.ring();
    }
    cv_.notify_all();
  }
  // true when woken (or a permit was stored); false when stopped or timed out.
  bool wait(std::stop_token st = {}, std::optional<Clock::duration> timeout = std::nullopt) {
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    return wait_until(st, deadline);
  }
  // Like wait, with the time limit as a point in time (none: no limit).
  bool wait_until(std::stop_token st, std::optional<Clock::time_point> deadline) {
    std::unique_lock l(m_);
    if (permit_) {
      permit_ = false;
      return true;
    }
    ++waiting_;
    auto woken = [&] { return wakeups_ > 0 || permit_; };
    bool woke = deadline ? cv_.wait_until(l, st, *deadline, woken) : cv_.wait(l, st, woken);
    --waiting_;
    if (!woke) return false;
    if (wakeups_ > 0)
      --wakeups_;
    else
      permit_ = false;
    return true;
  }
  // Takes the stored permit, never waiting: true when there was one.
  bool try_take() {
    std::lock_guard l(m_);
    const bool had = permit_;
    permit_ = false;
    return had;
  }
  // Every notify from now on also rings `n`, until it is removed.
  void add_listener(std::shared_ptr<Notify> n) {
    std::lock_guard l(m_);
    listeners_.add(std::move(n));
  }
  void remove_listener(const Notify* n) {
    std::lock_guard l(m_);
    listeners_.remove(n);
  }

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  int waiting_ = 0;
  int wakeups_ = 0;
  bool permit_ = false;
  Listeners listeners_;
};

void Listeners::ring() const {
  for (const auto& n : list_) n->notify_one();
}

}  // namespace tarnelo::platform::runtime
