#include "app/vaults/message_work.hpp"

#include "base/log.hpp"

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

namespace tarnelo::app {

namespace {

std::atomic<std::size_t> g_workers{0};

void dropped(const std::string& account, const std::string& key, const std::string& why) {
  log::warn("tarnelo_lib::mls", "event work dropped", {{"server", account}, {"work", key}, {"reason", why}});
}

}  // namespace

struct MessageWork::Lane {
  std::mutex m;
  std::condition_variable cv;
  std::multimap<Clock::time_point, std::pair<std::string, Job>> items;  // by due time
  std::set<std::string> keys;
  bool running = false;
  std::string account;
};

MessageWork& message_work() {
  static MessageWork work;
  return work;
}

std::size_t MessageWork::workers() const { return g_workers.load(); }

bool MessageWork::post(const std::string& account, const std::string& key, Clock::time_point due, Job job) {
  try {
    std::shared_ptr<Lane> lane;
    {
      std::lock_guard l(m_);
      auto& slot = lanes_[account];
      if (!slot) {
        slot = std::make_shared<Lane>();
        slot->account = account;
      }
      lane = slot;
    }
    std::unique_lock l(lane->m);
    if (lane->keys.contains(key)) return true;
    if (lane->items.size() >= kQueueLimit) {
      l.unlock();
      dropped(account, key, "the queue is full");
      return false;
    }
    auto at = lane->items.emplace(due, std::pair{key, std::move(job)});
    lane->keys.insert(key);
    if (lane->running) {
      lane->cv.notify_one();
      return true;
    }
    try {
      auto body = [lane] { run_lane(lane); };
      if (start_worker)
        start_worker(body);
      else
        std::thread(body).detach();
      lane->running = true;
    } catch (const std::exception& e) {
      lane->items.erase(at);
      lane->keys.erase(key);
      l.unlock();
      dropped(account, key, std::string("no worker: ") + e.what());
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    // Out of memory while queueing: the event is dropped, the consumer goes on.
    dropped(account, key, e.what());
    return false;
  }
}

void MessageWork::run_lane(const std::shared_ptr<Lane>& lane) {
  ++g_workers;
  std::unique_lock l(lane->m);
  while (true) {
    if (lane->items.empty()) {
      lane->running = false;
      break;
    }
    auto first = lane->items.begin();
    if (first->first > Clock::now()) {
      lane->cv.wait_until(l, first->first);
      continue;
    }
    auto [key, job] = std::move(first->second);
    lane->items.erase(first);
    lane->keys.erase(key);
    l.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log::warn("tarnelo_lib::mls", "event work failed", {{"server", lane->account}, {"work", key}, {"error", e.what()}});
    }
    l.lock();
  }
  l.unlock();
  --g_workers;
}

}  // namespace tarnelo::app
