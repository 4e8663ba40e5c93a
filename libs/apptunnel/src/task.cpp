#include "apptunnel/task.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnelo::apptunnel {

namespace {

struct Entry {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

struct Reaper {
  std::mutex m;
  std::vector<Entry> entries;
  ~Reaper() {
    std::lock_guard l(m);
    for (auto& e : entries) {
      if (e.done->load())
        e.thread.join();
      else
        e.thread.detach();
    }
  }
  // Joins finished threads only: join() on them returns at once.
  void reap_locked() {
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

}  // namespace

TaskHandle spawn_task(std::function<void(std::stop_token)> body) {
  std::stop_source stop;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto& r = reaper();
  std::lock_guard l(r.m);
  r.reap_locked();
  r.entries.push_back(Entry{std::thread([body = std::move(body), token = stop.get_token(), done]() mutable {
                              body(token);
                              body = nullptr;  // drop captured references before the thread counts as done
                              done->store(true);
                            }),
                            done});
  return TaskHandle(stop);
}

std::size_t live_tasks() {
  auto& r = reaper();
  std::lock_guard l(r.m);
  r.reap_locked();
  return r.entries.size();
}

bool wait_for_tasks(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (live_tasks() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarnelo::apptunnel
