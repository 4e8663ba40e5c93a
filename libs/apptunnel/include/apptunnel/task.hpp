// Tunnel tasks: threads that are asked to stop and never joined by whoever
// lets them go (that may happen under a lock, while the task itself waits on
// a name lookup). Finished threads are reaped, without blocking, each time a
// new task is spawned. The program waits a bounded time for them before it
// ends, so none runs on while the process's statics are torn down.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace tarnelo::apptunnel {

class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::stop_source stop) : stop_(std::move(stop)), armed_(true) {}
  TaskHandle(TaskHandle&& o) noexcept : stop_(std::move(o.stop_)), armed_(o.armed_) { o.armed_ = false; }
  TaskHandle& operator=(TaskHandle&& o) noexcept {
    if (this != &o) {
      abort();
      stop_ = std::move(o.stop_);
      armed_ = o.armed_;
      o.armed_ = false;
    }
    return *this;
  }
  // Letting go of the handle asks the task to stop.
  ~TaskHandle() { abort(); }
  void abort() {
    if (armed_) stop_.request_stop();
    armed_ = false;
  }
  // Keeps the task running after the handle goes.
  void detach() { armed_ = false; }

 private:
  std::stop_source stop_;
  bool armed_ = false;
};

TaskHandle spawn_task(std::function<void(std::stop_token)> body);
// Tasks spawned and not yet reaped (tests: waits for running ones to end).
std::size_t live_tasks();
// Waits until every task has ended or `limit` has passed; true when none runs.
bool wait_for_tasks(std::chrono::milliseconds limit);

}  // namespace tarnelo::apptunnel
