#include "runtime/channels.hpp"
#include "runtime/cores.hpp"
#include "runtime/pool.hpp"

#include "base/log.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace tarnelo::platform::runtime {

namespace {

// A task that fails ends alone and its owner sees it gone; the log says which
// thread it was and why.
void log_task_failure(const char* what) noexcept {
  try {
    char name[16] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) name[0] = '\0';
    tarnelo::log::warn("runtime::tasks", "background task failed", {{"thread", std::string(name)}, {"error", std::string(what)}});
  } catch (...) {
    // Not even the line could be made: the task still ends alone.
  }
}

}  // namespace

bool sleep_for(std::stop_token st, Clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  return !cv.wait_for(l, st, d, [] { return false; }) && !st.stop_requested();
}

Pool::Pool(std::size_t threads, std::string name)
    : max_threads_(std::max<std::size_t>(threads, 1)), name_(std::move(name)) {}

Pool::~Pool() { join(); }

void Pool::post(std::function<void()> job) {
  std::unique_lock l(m_);
  if (joined_) {
    l.unlock();
    job();
    return;
  }
  jobs_.push_back(std::move(job));
  // Each free thread takes one task; a task beyond them starts a thread.
  if (jobs_.size() > idle_ && live_ < max_threads_) {
    try {
      threads_.emplace_back([this] { work(); });
      ++live_;
      ++ever_started_;
      return;
    } catch (const std::system_error&) {
      // No thread to be had: a started one takes the task when it is free,
      // and with none at all the caller runs it.
      if (live_ == 0) {
        std::function<void()> mine = std::move(jobs_.back());
        jobs_.pop_back();
        l.unlock();
        mine();
        return;
      }
    }
  }
  l.unlock();
  cv_.notify_one();
}

void Pool::work() {
  if (!name_.empty()) (void)::pthread_setname_np(::pthread_self(), name_.c_str());
  std::unique_lock l(m_);
  for (;;) {
    while (jobs_.empty() && !joining_) {
      ++idle_;
      cv_.wait(l);
      --idle_;
    }
    if (jobs_.empty()) {
      --live_;  // joining, and nothing left to do
      return;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    job();
    l.lock();
  }
}

void Pool::join() {
  std::unique_lock l(m_);
  if (joined_) return;
  joining_ = true;
  cv_.notify_all();
  // A task may post more while the threads finish: threads started for it
  // are joined too.
  while (!threads_.empty()) {
    std::vector<std::thread> ending;
    ending.swap(threads_);
    l.unlock();
    for (auto& t : ending) t.join();
    l.lock();
  }
  joined_ = true;
  // Posted after the last thread looked: run here.
  while (!jobs_.empty()) {
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    job();
    l.lock();
  }
}

std::size_t Pool::started() const {
  std::lock_guard l(m_);
  return ever_started_;
}

Pool& worker_pool() {
  static Pool p(std::max(2u, usable_cores()), "worker-pool");
  return p;
}

Pool& blocking_pool() {
  // Blocking work waits on disks, databases and D-Bus rather than the CPU.
  static Pool p(std::max(8u, 2 * usable_cores()), "blocking-pool");
  return p;
}

namespace {

// Set as a handed-over thread exits (its thread_local goes last of all it
// ran), so joining it afterwards waits for nothing but the exit itself.
struct HandedThreadEnd {
  std::vector<std::shared_ptr<std::atomic<bool>>> flags;
  ~HandedThreadEnd() {
    for (auto& f : flags) f->store(true, std::memory_order_release);
  }
};
thread_local HandedThreadEnd handed_thread_end;

struct HandedThread {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};

// Threads whose owner ended on them. Made on the first hand-over and never
// destroyed: the process's exit neither joins them (one may still be
// unwinding) nor orders them against other statics.
struct HandedThreads {
  std::mutex m;
  std::vector<HandedThread> threads;

  void join_ended_locked() {
    std::erase_if(threads, [](HandedThread& t) {
      if (!t.ended->load(std::memory_order_acquire)) return false;
      t.thread.join();
      return true;
    });
  }
};

HandedThreads& handed_threads() {
  static auto* handed = new HandedThreads;
  return *handed;
}

}  // namespace

void stop_and_join_thread(std::jthread& thread) {
  if (!thread.joinable()) return;
  thread.request_stop();
  if (thread.get_id() != std::this_thread::get_id()) {
    thread.join();
    return;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  handed_thread_end.flags.push_back(ended);
  HandedThreads& handed = handed_threads();
  std::lock_guard l(handed.m);
  handed.join_ended_locked();
  handed.threads.push_back({std::move(thread), std::move(ended)});
}

std::size_t threads_handed_over() {
  HandedThreads& handed = handed_threads();
  std::lock_guard l(handed.m);
  handed.join_ended_locked();
  return handed.threads.size();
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
                            } catch (const std::exception& e) {
                              log_task_failure(e.what());
                            } catch (...) {
                              log_task_failure("not a standard exception");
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
  // The group may end on one of its own tasks (the last handle on its owner
  // went there): that one goes to the reaper.
  for (auto& t : threads) stop_and_join_thread(t.thread);
}

std::size_t TaskGroup::size() const {
  std::lock_guard l(m_);
  return threads_.size();
}

}  // namespace tarnelo::platform::runtime
