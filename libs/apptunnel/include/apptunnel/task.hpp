// Tunnel tasks: each runs on a thread of its own, owned by the handle that
// spawn_task answers. Letting go of the handle asks the task to stop and
// waits for it to end, so whoever lets go does so outside any lock the task
// may take, and a task never holds its own handle's owner (the link check
// holds the tunnel, so the tunnel's owner ends the check first). A task
// waiting on a name lookup ends when the lookup returns.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

namespace tarnelo::apptunnel {

class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  // The task held before ends first (stopped and joined).
  TaskHandle& operator=(TaskHandle&& o) noexcept;
  ~TaskHandle() { join(); }
  // Asks the task to stop; does not wait.
  void abort();
  // Asks the task to stop and waits for it to end.
  void join();
  // The task's body has returned (true for an empty handle).
  bool ended() const;
  // The caller is the task itself (its body asked): letting go then hands
  // its thread over instead of waiting for it.
  bool runs_here() const { return thread_.get_id() == std::this_thread::get_id(); }

 private:
  friend TaskHandle spawn_task(std::function<void(std::stop_token)> body);
  std::jthread thread_;
  std::shared_ptr<std::atomic<bool>> ended_;
};

TaskHandle spawn_task(std::function<void(std::stop_token)> body);
// Tasks whose body has not returned yet, in the whole process (tests, and
// the quit's bounded wait).
std::size_t live_tasks();
// Waits until every task has ended or `limit` has passed; true when none runs.
bool wait_for_tasks(std::chrono::milliseconds limit);

}  // namespace tarnelo::apptunnel
