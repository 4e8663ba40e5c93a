#include "apptunnel/task.hpp"

#include "runtime/pool.hpp"

#include <chrono>
#include <thread>

namespace tarnelo::apptunnel {

namespace {

// A count, not a registry: each task is its handle's to join.
std::atomic<std::size_t> tunnel_tasks_running{0};

}  // namespace

TaskHandle& TaskHandle::operator=(TaskHandle&& o) noexcept {
  if (this != &o) {
    join();
    thread_ = std::move(o.thread_);
    ended_ = std::move(o.ended_);
  }
  return *this;
}

void TaskHandle::abort() {
  if (thread_.joinable()) thread_.request_stop();
}

void TaskHandle::join() { platform::runtime::stop_and_join_thread(thread_); }

bool TaskHandle::ended() const { return !ended_ || ended_->load(std::memory_order_acquire); }

TaskHandle spawn_task(std::function<void(std::stop_token)> body) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  tunnel_tasks_running.fetch_add(1);
  TaskHandle handle;
  handle.ended_ = ended;
  handle.thread_ = std::jthread([body = std::move(body), ended](std::stop_token st) mutable {
    body(st);
    body = nullptr;  // what it held goes before it counts as ended
    ended->store(true, std::memory_order_release);
    tunnel_tasks_running.fetch_sub(1);
  });
  return handle;
}

std::size_t live_tasks() { return tunnel_tasks_running.load(); }

bool wait_for_tasks(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (live_tasks() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarnelo::apptunnel
