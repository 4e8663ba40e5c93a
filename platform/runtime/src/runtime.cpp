#include "runtime/channels.hpp"
#include "runtime/pool.hpp"

#include <algorithm>

namespace tarnelo::platform::runtime {

bool sleep_for(std::stop_token st, Clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  return !cv.wait_for(l, st, d, [] { return false; }) && !st.stop_requested();
}

Pool::Pool(std::size_t threads) : pool_(std::max<std::size_t>(threads, 1)) {}

Pool::~Pool() { join(); }

void Pool::post(std::function<void()> job) { boost::asio::post(pool_, std::move(job)); }

void Pool::join() {
  if (joined_) return;
  joined_ = true;
  pool_.join();
}

Pool& worker_pool() {
  static Pool p(std::max(2u, std::thread::hardware_concurrency()));
  return p;
}

Pool& blocking_pool() {
  // Blocking work waits on disks, databases and D-Bus rather than the CPU.
  static Pool p(std::max(8u, 2 * std::thread::hardware_concurrency()));
  return p;
}

void TaskGroup::spawn(std::function<void(std::stop_token)> body) {
  std::lock_guard l(m_);
  threads_.emplace_back([body = std::move(body)](std::stop_token st) {
    try {
      body(st);
    } catch (...) {
      // A failing task ends alone; its owner sees it gone.
    }
  });
}

void TaskGroup::request_stop() {
  std::lock_guard l(m_);
  for (auto& t : threads_) t.request_stop();
}

void TaskGroup::stop_and_join() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard l(m_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  for (auto& t : threads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  for (auto& t : threads)
    if (t.joinable()) t.detach();
}

std::size_t TaskGroup::size() const {
  std::lock_guard l(m_);
  return threads_.size();
}

}  // namespace tarnelo::platform::runtime
