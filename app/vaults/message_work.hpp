// The background work that server events start for one account (a message
// notification, a group change after its random delay) runs on that
// account's one queue, one item at a time, on one worker thread that lives
// while the queue has work. All of it needs the account's engine hold
// anyway, so a queue costs no parallelism, and a burst of events costs
// queued items instead of threads. One MessageWork per state (its copy
// runtime), which stops and joins the workers when the state ends.
//
//   work.post("https://home.example", "mls:" + conv, now + delay, [=] { … });
//
// An item whose key is already queued is folded into it (a burst of `mls`
// events for one conversation is one run). A full queue, or a worker thread
// that cannot be started, drops the item with a log line (target
// tarnelo_lib::mls): the next event or the next foreground sync catches up.
// Once stopped, every item is dropped. Nothing here throws.
//
// Threads: any thread may post; items run on the account's worker.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tarnelo::app {

class MessageWork {
 public:
  using Clock = std::chrono::steady_clock;
  using Job = std::function<void()>;
  // Items waiting per account; further ones are dropped.
  static constexpr std::size_t kQueueLimit = 4096;

  MessageWork() = default;
  MessageWork(const MessageWork&) = delete;
  MessageWork& operator=(const MessageWork&) = delete;
  ~MessageWork() { stop_and_join(); }

  // True when the item is queued or folded into a queued one with its key.
  bool post(const std::string& account, const std::string& key, Clock::time_point due, Job job);
  // Worker threads running an account's queue now (tests).
  std::size_t workers() const;
  // Drops what is queued, lets the item running end and joins the workers.
  void stop_and_join();
  // Tests: runs before a worker thread starts; throwing stands for a failed
  // start.
  std::function<void()> before_worker_start;

 private:
  struct Lane;
  static void run_lane(const std::shared_ptr<Lane>& lane, std::stop_token stop);
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<Lane>> lanes_;
  bool stopped_ = false;
};

}  // namespace tarnelo::app
