// Threads of the program: the worker pool for command bodies and short work,
// the blocking pool for file walks, SQLite statements and secret-store calls,
// and TaskGroup for long-lived tasks owned by whatever started them.
//
// Every task submitted to a pool runs to its end; an exception escaping a
// task is turned into the task's failure text ("task panicked: …").
#pragma once

#include <tl/expected.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tarnelo::platform::runtime {

// The text of a task that failed to run to its end.
struct TaskFailed {
  std::string text;
};

// A pool of at most `threads` threads, started as the work needs them: a
// thread starts when a task comes and no started thread is free, so a
// process that posts one task starts one thread, not the whole pool (a
// short headless run paid milliseconds for threads it never used). Started
// threads stay for the pool's life.
class Pool {
 public:
  // `name` (at most 15 bytes) names the pool's threads in the process's
  // thread list; unnamed, they keep the name of the thread that started
  // them.
  explicit Pool(std::size_t threads, std::string name = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues the job. After join() it runs on the calling thread: nothing is
  // left to run it, and a waiting run() would wait for ever.
  void post(std::function<void()> job);

  // Runs f on the pool and waits for it (the caller's thread blocks).
  template <class F>
  auto run(F&& f) -> tl::expected<std::invoke_result_t<F>, TaskFailed> {
    using R = std::invoke_result_t<F>;
    std::promise<tl::expected<R, TaskFailed>> done;
    auto future = done.get_future();
    post([&]() {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          done.set_value({});
        } else {
          done.set_value(f());
        }
      } catch (const std::exception& e) {
        done.set_value(tl::unexpected(TaskFailed{std::string("task panicked: ") + e.what()}));
      } catch (...) {
        done.set_value(tl::unexpected(TaskFailed{"task panicked"}));
      }
    });
    return future.get();
  }

  // Waits for every task posted, those posted meanwhile included, then ends
  // the threads. Not from one of the pool's own tasks.
  void join();
  // Threads started so far.
  std::size_t started() const;

 private:
  void work();

  const std::size_t max_threads_;
  const std::string name_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t live_ = 0;  // threads started and not ended
  std::size_t idle_ = 0;  // of those, the ones waiting for a task
  std::size_t ever_started_ = 0;
  bool joining_ = false;
  bool joined_ = false;
};

// Stops and joins the thread. A thread whose owner ends on that very thread
// cannot join itself: it is asked to stop and handed over, and the next
// hand-over joins it once it has ended (it is past its owner's end by then,
// with nothing left to run but its return). Nothing waits for handed-over
// threads at the process's exit: the program's ends join their owners'
// threads while they still hold them, so none is handed over there.
void stop_and_join_thread(std::jthread& thread);
// Threads handed over and not yet joined; joins those that have ended
// (tests).
std::size_t threads_handed_over();

// The process's two pools, made on first use.
Pool& worker_pool();
Pool& blocking_pool();

// Long-lived tasks owned by one object: each runs on its own thread with a
// stop token; stop_and_join() (also run by the destructor) asks all of them
// to stop and waits for them. Tasks that have ended are joined at the next
// spawn, so a group that lives as long as the process does not collect one
// finished thread per task it ever ran. size() counts the tasks not yet
// joined.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { stop_and_join(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(std::function<void(std::stop_token)> body);
  void request_stop();
  void stop_and_join();
  std::size_t size() const;

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  void reap_ended_locked();

  mutable std::mutex m_;
  std::vector<Task> threads_;
};

}  // namespace tarnelo::platform::runtime
