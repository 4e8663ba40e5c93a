#include "runtime/channels.hpp"
#include "runtime/cores.hpp"
#include "runtime/guarded.hpp"
#include "runtime/pool.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

using namespace tarnelo::platform::runtime;
using namespace std::chrono_literals;

TEST(OneShot, DeliversOnceOrReportsADroppedSender) {
  auto [tx, rx] = OneShot<int>::make();
  std::thread t([tx = std::move(tx)]() mutable { tx.send(7); });
  EXPECT_EQ(rx.recv(), 7);
  t.join();
  auto [tx2, rx2] = OneShot<int>::make();
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx2.recv({}, 1s), std::nullopt);
}

TEST(Mpsc, BoundedAndClosable) {
  Mpsc<int> q(2);
  EXPECT_TRUE(q.try_send(1));
  EXPECT_TRUE(q.try_send(2));
  EXPECT_FALSE(q.try_send(3));  // full
  EXPECT_FALSE(q.send(3, {}, 20ms));
  std::thread producer([&] {
    for (int k = 3; k <= 100; ++k) ASSERT_TRUE(q.send(k));
    q.close();
  });
  int expected = 1;
  while (auto v = q.recv()) EXPECT_EQ(*v, expected++);
  EXPECT_EQ(expected, 101);
  producer.join();
  EXPECT_FALSE(q.send(5));
}

TEST(Watch, WakesEveryWaiterOnChange) {
  Watch<bool> w(false);
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  auto v0 = w.version();
  for (int k = 0; k < 3; ++k)
    ts.emplace_back([&] {
      if (w.wait_changed(v0, {}, 5s) != v0) ++woke;
    });
  std::this_thread::sleep_for(20ms);
  w.set(true);
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 3);
  EXPECT_TRUE(w.get());
}

TEST(Notify, StoresOnePermit) {
  Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  EXPECT_TRUE(n.wait({}, 10ms));
  EXPECT_FALSE(n.wait({}, 10ms));
  std::stop_source ss;
  std::thread t([&] { ss.request_stop(); });
  EXPECT_FALSE(n.wait(ss.get_token()));
  t.join();
}

// One notify stands for every source of a thread that waits on several:
// each source rings it when it changes, and stops once the listener is
// taken off (or its receiver is gone).
TEST(Notify, EverySourceRingsItsListenersUntilTakenOff) {
  auto bell = std::make_shared<Notify>();
  Watch<int> watch(0);
  Notify wake;
  auto channel = Broadcast<int>::channel(4);
  auto& sender = channel.first;
  auto& receiver = channel.second;
  std::optional<Broadcast<int>::Receiver> listening = sender.subscribe();
  watch.add_listener(bell);
  wake.add_listener(bell);
  listening->listen(bell);

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"a watched value set", [&] { watch.set(1); }},
      {"a counted publish", [&] { watch.publish([](int& v) { return ++v > 0; }); }},
      {"a notify", [&] { wake.notify_one(); }},
      {"a notify of everyone", [&] { wake.notify_waiters_and_store(); }},
      {"a broadcast send", [&] { EXPECT_TRUE(sender.send(7)); }},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(bell->try_take()) << c.what;
    c.change();
    EXPECT_TRUE(bell->try_take()) << c.what;
  }
  EXPECT_FALSE(watch.publish([](int&) { return false; }));
  EXPECT_FALSE(bell->try_take()) << "an uncounted publish";
  // The notify's own permit is still there for whoever takes it.
  EXPECT_TRUE(wake.try_take());
  EXPECT_EQ(listening->try_recv().value, 7);

  watch.remove_listener(bell.get());
  wake.remove_listener(bell.get());
  watch.set(2);
  wake.notify_one();
  EXPECT_FALSE(bell->try_take()) << "rung after being taken off";

  // A receiver gone takes its listener with it; the end of the senders
  // rings the ones still there.
  auto other = std::make_shared<Notify>();
  receiver.listen(other);
  listening.reset();
  EXPECT_TRUE(sender.send(8));
  EXPECT_FALSE(bell->try_take()) << "rung by a receiver that is gone";
  EXPECT_TRUE(other->try_take());
  { auto gone = std::move(sender); }
  EXPECT_TRUE(other->try_take()) << "the end of the senders";
  EXPECT_EQ(receiver.try_recv().value, 7);
  EXPECT_EQ(receiver.try_recv().value, 8);
  EXPECT_EQ(receiver.try_recv().status, RecvStatus::Closed);
}

// A ring between the waiter's last look and its wait is kept: the wait
// returns at once.
TEST(Notify, AWaitWithATimeLimitTakesARingThatCameBefore) {
  Notify n;
  n.notify_one();
  EXPECT_TRUE(n.wait_until({}, Clock::now() + 10s));
  EXPECT_FALSE(n.wait_until({}, Clock::now() + 10ms));
  std::thread t([&] { n.notify_one(); });
  EXPECT_TRUE(n.wait_until({}, std::nullopt));
  t.join();
}

TEST(Guarded, AFailedWriterMarksTheLockByName) {
  Guarded<std::string> g("prefs lock", "a");
  EXPECT_EQ(g.read([](const std::string& s) { return s; }).value(), "a");
  auto r = g.write([](std::string& s) {
    s = "half";
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().name, "prefs lock");
  auto later = g.read([](const std::string& s) { return s; });
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().name, "prefs lock");
}

TEST(Pool, RunReportsAThrowingTask) {
  auto ok = blocking_pool().run([] { return 41 + 1; });
  EXPECT_EQ(ok.value(), 42);
  auto bad = blocking_pool().run([]() -> int { throw std::runtime_error("disk gone"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "task panicked: disk gone");
}

// Threads start as tasks need them, never beyond the pool's size; join
// waits for every task, those posted meanwhile too, and a task posted after
// it still runs (on the caller).
TEST(Pool, StartsThreadsOnlyAsTasksNeedThem) {
  Pool pool(4);
  EXPECT_EQ(pool.started(), 0u);
  EXPECT_EQ(pool.run([] { return 1; }).value(), 1);
  EXPECT_EQ(pool.started(), 1u) << "one task, one thread";

  // Six tasks that all wait for each other's start: four run at once.
  std::mutex m;
  std::condition_variable cv;
  int running = 0, peak = 0;
  bool release = false;
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i)
    pool.post([&] {
      std::unique_lock l(m);
      peak = std::max(peak, ++running);
      cv.notify_all();
      cv.wait(l, [&] { return release; });
      --running;
      ++done;
    });
  {
    std::unique_lock l(m);
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return running == 4; }));
    EXPECT_EQ(pool.started(), 4u);
    release = true;  // also when the wait failed: the pool's end waits for them
  }
  cv.notify_all();
  // A task that posts another while the pool is joined: both finish.
  pool.post([&] {
    std::this_thread::sleep_for(20ms);
    pool.post([&] { ++done; });
  });
  pool.join();
  EXPECT_EQ(done.load(), 7);
  EXPECT_EQ(peak, 4);
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  pool.post([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(pool.run([] { return 5; }).value(), 5);
}

// A pool made from a named thread: its threads carry the pool's name, not
// the maker's, so what they cost shows as the pool's in the thread list.
TEST(Pool, ThreadsCarryThePoolsName) {
  auto thread_name = [] {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return std::string(name);
  };
  std::string named, unnamed;
  std::thread maker([&] {
    ::pthread_setname_np(::pthread_self(), "some-maker");
    Pool pool(3, "test-pool");
    Pool plain(1);
    for (int i = 0; i < 6; ++i) named += pool.run(thread_name).value() + ",";
    unnamed = plain.run(thread_name).value();
  });
  maker.join();
  EXPECT_EQ(named, "test-pool,test-pool,test-pool,test-pool,test-pool,test-pool,");
  EXPECT_EQ(unnamed, "some-maker");
}

TEST(TaskGroup, StopsAndJoinsItsTasks) {
  std::atomic<int> ended{0};
  {
    TaskGroup g;
    for (int k = 0; k < 4; ++k)
      g.spawn([&](std::stop_token st) {
        while (sleep_for(st, 1h)) {
        }
        ++ended;
      });
    EXPECT_EQ(g.size(), 4u);
  }
  EXPECT_EQ(ended, 4);
}

// A group that ends on one of its own tasks (its owner's last handle went
// there) still stops and joins the others, and hands that one over rather
// than letting it run on unowned: it stays handed over while it runs, and
// is joined once it has ended, without waiting for the process's exit.
TEST(TaskGroup, EndingOnItsOwnTaskHandsThatTaskOverUntilItEnds) {
  auto group = std::make_shared<TaskGroup>();
  std::atomic<int> others_ended{0};
  for (int k = 0; k < 2; ++k)
    group->spawn([&](std::stop_token st) {
      while (sleep_for(st, 1h)) {
      }
      ++others_ended;
    });
  const std::size_t handed_before = threads_handed_over();
  std::promise<bool> handed;
  auto handed_future = handed.get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  group->spawn([held = group, &handed, released](std::stop_token st) mutable {
    held->stop_and_join();
    handed.set_value(st.stop_requested());
    released.wait();
  });
  group.reset();
  EXPECT_TRUE(handed_future.get()) << "the task handed over is asked to stop";
  EXPECT_EQ(others_ended, 2);
  EXPECT_EQ(threads_handed_over(), handed_before + 1);
  release.set_value();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (threads_handed_over() > handed_before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(threads_handed_over(), handed_before) << "the ended task is joined";
}

// A task that throws ends alone, and leaves a warning naming its thread and
// the reason in the log; the group goes on with its other tasks.
TEST(TaskGroup, AFailingTaskIsLoggedWithItsThread) {
  char tmpl[] = "/tmp/tarnelo-runtime-log-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  tarnelo::log::set_filter(*tarnelo::log::Filter::parse("warn"));
  tarnelo::log::set_stderr_enabled_for_tests(false);
  tarnelo::log::install_log_file(dir);
  {
    TaskGroup g;
    std::promise<void> thrown, other;
    g.spawn([&](std::stop_token) {
      (void)::pthread_setname_np(::pthread_self(), "failing-task");
      thrown.set_value();
      throw std::runtime_error("disk on fire");
    });
    g.spawn([&](std::stop_token) { throw 7; });
    g.spawn([&](std::stop_token) { other.set_value(); });
    thrown.get_future().wait();
    other.get_future().wait();
    g.stop_and_join();
  }
  tarnelo::log::remove_log_file();
  tarnelo::log::set_stderr_enabled_for_tests(true);
  tarnelo::log::set_filter(tarnelo::log::Filter::from_env_value(std::getenv("TARNELO_LOG")));
  std::vector<nlohmann::json> failures;
  std::ifstream in(dir / "logs" / "tarnelo.log");
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j["fields"].value("message", "") == "background task failed") failures.push_back(j);
  }
  std::filesystem::remove_all(dir);
  ASSERT_EQ(failures.size(), 2u);
  std::sort(failures.begin(), failures.end(),
            [](const auto& a, const auto& b) { return a["fields"]["error"] < b["fields"]["error"]; });
  EXPECT_EQ(failures[0]["level"], "WARN");
  EXPECT_EQ(failures[0]["target"], "runtime::tasks");
  EXPECT_EQ(failures[0]["fields"]["thread"], "failing-task");
  EXPECT_EQ(failures[0]["fields"]["error"], "disk on fire");
  EXPECT_EQ(failures[1]["fields"]["error"], "not a standard exception");
}

// A group that runs many short tasks does not keep a thread per task it ran:
// the ended ones are joined as new ones start.
TEST(TaskGroup, EndedTasksAreJoinedAsNewOnesStart) {
  TaskGroup g;
  for (int k = 0; k < 200; ++k) {
    std::promise<void> ran;
    auto done = ran.get_future();
    g.spawn([&ran](std::stop_token) { ran.set_value(); });
    done.wait();
  }
  g.spawn([](std::stop_token st) {
    while (sleep_for(st, 1h)) {
    }
  });
  EXPECT_LE(g.size(), 10u);
  g.stop_and_join();
  EXPECT_EQ(g.size(), 0u);
}

namespace {

// The malloc arenas in use, as the C library reports them.
std::size_t arena_count() {
  char* data = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&data, &size);
  if (!out) return 0;
  ::malloc_info(0, out);
  std::fclose(out);
  const std::string text(data, size);
  std::free(data);
  std::size_t n = 0;
  for (auto at = text.find("<heap nr="); at != std::string::npos; at = text.find("<heap nr=", at + 1)) ++n;
  return n;
}

}  // namespace

// Many threads allocating at once share the bounded arenas instead of each
// making its own; the environment's own bound is left alone.
TEST(MallocArenas, ManyThreadsShareTheBoundedArenas) {
  ::setenv("MALLOC_ARENA_MAX", "3", 1);
  EXPECT_EQ(bound_malloc_arenas(), 0u);
  ::unsetenv("MALLOC_ARENA_MAX");
  const std::size_t before = arena_count();
  ASSERT_GE(before, 1u);
  const unsigned bound = bound_malloc_arenas();
  EXPECT_EQ(bound, std::clamp(2u * usable_cores(), 4u, 16u));

  constexpr int kThreads = 48;
  std::latch allocated(kThreads);
  std::latch done(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      std::vector<void*> blocks;
      for (int k = 0; k < 16; ++k) blocks.push_back(std::malloc(4096));
      allocated.count_down();
      done.wait();
      for (void* b : blocks) std::free(b);
    });
  allocated.wait();
  const std::size_t during = arena_count();
  done.count_down();
  for (auto& t : threads) t.join();
  EXPECT_LE(during, std::max<std::size_t>(before, bound)) << "threads: " << kThreads;
}
