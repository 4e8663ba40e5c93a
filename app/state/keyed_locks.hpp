// A mutex per key (a server, a vault, a file), made when it is first asked
// for and let go once nobody holds or waits for it:
//
//   auto gate = state.login_gates.acquire(url);
//   std::lock_guard one_at_a_time(*gate);
//
// Thread-safe; the table's own lock is held only to find or make an entry.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace tarnelo::app {

class KeyedLocks {
 public:
  std::shared_ptr<std::mutex> acquire(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (auto it = locks_.begin(); it != locks_.end();) it = it->second.expired() ? locks_.erase(it) : std::next(it);
    auto& weak = locks_[key];
    auto strong = weak.lock();
    if (!strong) {
      strong = std::make_shared<std::mutex>();
      weak = strong;
    }
    return strong;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

// A lock per key that a waiter may give up on by its stop token. Waiters
// count as users, so the entry stays while anyone may still take it.
class StoppableKeyedLocks {
 public:
  struct Entry {
    bool held = false;
    std::size_t users = 0;
  };

  // False when `stop` was requested before the lock came free.
  bool acquire(const std::string& key, std::stop_token stop) {
    std::unique_lock l(m_);
    Entry& e = entries_[key];
    ++e.users;
    bool got = cv_.wait(l, stop, [&] { return !e.held; });
    if (got) {
      e.held = true;
    } else {
      release_user(key, e);
    }
    return got;
  }

  void release(const std::string& key) {
    {
      std::lock_guard l(m_);
      Entry& e = entries_[key];
      e.held = false;
      release_user(key, e);
    }
    cv_.notify_all();
  }

 private:
  void release_user(const std::string& key, Entry& e) {
    if (--e.users == 0) entries_.erase(key);
  }

  std::mutex m_;
  std::condition_variable_any cv_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tarnelo::app
