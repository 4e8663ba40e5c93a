/*
 * Keeps one lane per account, holding its jobs ordered by due time, the keys of those waiting and
 * one worker thread. post() finds or creates the lane under m_, lets go of m_, then queues under
 * the lane's own mutex and starts a worker if none is running. run_lane() takes due items one at a
 * time and ends once the lane is empty, so a later post() starts a new thread. stop_and_join()
 * takes the whole map away and ends the workers.
 */
#include "app/vaults/message_work.hpp"

#include "base/log.hpp"
#include "runtime/pool.hpp"

#include <condition_variable>
#include <set>
#include <system_error>
#include <vector>

namespace tarnelo::app {

namespace {

void dropped(const std::string& account, const std::string& key, const std::string& why) {
  log::warn("tarnelo_lib::mls", "event work dropped", {{"server", account}, {"work", key}, {"reason", why}});
}

}  // namespace

struct MessageWork::Lane {
  std::mutex m;
  std::condition_variable_any cv;
  std::multimap<Clock::time_point, std::pair<std::string, Job>> items;  // by due time
  // Keys of the items still waiting. A key leaves before its job runs, so an event arriving during
  // the run queues a fresh one.
  std::set<std::string> keys;
  bool running = false;
  std::string account;
  // The lane's worker; one that ended is joined before the next starts.
  std::jthread worker;
};

std::size_t MessageWork::workers() const {
  std::lock_guard l(m_);
  std::size_t n = 0;
  for (const auto& [account, lane] : lanes_) {
    // Taken while m_ is held; the other functions never hold both mutexes at once, so the two
    // cannot deadlock.
    std::lock_guard held(lane->m);
    if (lane->running) ++n;
  }
  return n;
}

bool MessageWork::post(const std::string& account, const std::string& key, Clock::time_point due, Job job) {
  try {
    std::shared_ptr<Lane> lane;
    {
      std::lock_guard l(m_);
      if (stopped_) return false;
      auto& slot = lanes_[account];
      if (!slot) {
        slot = std::make_shared<Lane>();
        slot->account = account;
      }
      lane = slot;
    }
    std::unique_lock l(lane->m);
    // The first post's job and due time stand: a key queued for 5 s from now still runs then if
    // posted again for 1 s.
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
      if (before_worker_start) before_worker_start();
      // The worker before has set running to false and only returns now.
      if (lane->worker.joinable()) lane->worker.join();
      lane->worker = std::jthread([lane](std::stop_token stop) { run_lane(lane, stop); });
      // Set after the start without a race, because run_lane() must first get the mutex held here;
      // a failed start leaves it false.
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

void MessageWork::stop_and_join() {
  std::map<std::string, std::shared_ptr<Lane>> lanes;
  {
    std::lock_guard l(m_);
    stopped_ = true;
    lanes.swap(lanes_);
  }
  for (auto& [account, lane] : lanes) {
    std::jthread worker;
    {
      std::lock_guard l(lane->m);
      lane->items.clear();
      lane->keys.clear();
      // Moved out so that the join happens without the lane's mutex, which the worker needs in
      // order to finish.
      worker = std::move(lane->worker);
    }
    lane->cv.notify_all();
    platform::runtime::stop_and_join_thread(worker);
  }
}

void MessageWork::run_lane(const std::shared_ptr<Lane>& lane, std::stop_token stop) {
  std::unique_lock l(lane->m);
  while (!stop.stop_requested()) {
    if (lane->items.empty()) break;
    auto first = lane->items.begin();
    if (first->first > Clock::now()) {
      // An earlier item, the stop or the due time ends the wait.
      const Clock::time_point waiting_for = first->first;
      lane->cv.wait_until(l, stop, waiting_for,
                          [&] { return lane->items.empty() || lane->items.begin()->first < waiting_for; });
      // The first item may have been replaced or cleared during the wait, so the stop and the
      // queue are looked at afresh.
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
    job = nullptr;  // what it holds goes on this thread, before the next wait
    l.lock();
  }
  // Cleared under the same lock that found the queue empty, so no post() can add an item in
  // between and leave it without a worker.
  lane->running = false;
}

}  // namespace tarnelo::app
