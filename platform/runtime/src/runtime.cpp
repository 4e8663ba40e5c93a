#include "runtime/channels.hpp"
#include "runtime/pool.hpp"

#include <pthread.h>

#include <algorithm>

namespace tarnelo::platform::runtime {

bool sleep_for(std::stop_token st, Clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  return !cv.wait_for(l, st, d, [] { return false; }) && !st.stop_requested();
}

Pool::Pool(std::size_t threads, std::string name) : pool_(std::max<std::size_t>(threads, 1)), name_(std::move(name)) {}

Pool::~Pool() { join(); }

void Pool::post(std::function<void()> job) {
  if (name_.empty()) {
    boost::asio::post(pool_, std::move(job));
    return;
  }
  boost::asio::post(pool_, [this, job = std::move(job)] {
    // Each thread of the pool names itself at its first task.
    thread_local const Pool* named_for = nullptr;
    if (named_for != this) {
      (void)::pthread_setname_np(::pthread_self(), name_.c_str());
      named_for = this;
    }
    job();
  });
}

void Pool::join() {
  if (joined_) return;
  joined_ = true;
  pool_.join();
}

Pool& worker_pool() {
  static Pool p(std::max(2u, std::thread::hardware_concurrency()), "worker-pool");
  return p;
}

Pool& blocking_pool() {
  // Blocking work waits on disks, databases and D-Bus rather than the CPU.
  static Pool p(std::max(8u, 2 * std::thread::hardware_concurrency()), "blocking-pool");
  return p;
}

void TaskGroup::reap_ended_locked() {
  std::erase_if(threads_, [](Task& t) {
    if (!t.ended->load(std::memory_order_acquire)) return false;
    // The body has returned; the join waits only for the thread's exit.
    if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id()) t.thread.join();
    return true;
  });
}

void TaskGroup::spawn(std::function<void(std::stop_token)> body) {
  std::lock_guard l(m_);
  reap_ended_locked();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Task{ended, std::jthread([body = std::move(body), ended](std::stop_token st) {
                            try {
                              body(st);
                            } catch (...) {
                              // A failing task ends alone; its owner sees it gone.
                            }
                            ended->store(true, std::memory_order_release);
                          })});
}

void TaskGroup::request_stop() {
  std::lock_guard l(m_);
  for (auto& t : threads_) t.thread.request_stop();
}

void TaskGroup::stop_and_join() {
  std::vector<Task> threads;
  {
    std::lock_guard l(m_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.thread.request_stop();
  for (auto& t : threads)
    if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id()) t.thread.join();
  for (auto& t : threads)
    if (t.thread.joinable()) t.thread.detach();
}

std::size_t TaskGroup::size() const {
  std::lock_guard l(m_);
  return threads_.size();
}

}  // namespace tarnelo::platform::runtime
