#include "apptunnel/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tarnelo::apptunnel {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, TheExitWaitLastsUntilEveryTaskHasEnded) {
  std::atomic<bool> ended{false};
  TaskHandle task = spawn_task([&](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // winding down after the stop
    ended = true;
  });
  EXPECT_FALSE(wait_for_tasks(50ms)) << "the task has not been asked to stop";
  task.abort();
  EXPECT_TRUE(wait_for_tasks(10s));
  EXPECT_TRUE(ended.load()) << "the wait returned before the task's last step";
  EXPECT_EQ(live_tasks(), 0u);
}

// A handle owns its task: letting go of it, or giving it another task,
// stops the one it held and returns only once that one has ended.
TEST(Tasks, AHandleLetGoOrReplacedStopsItsTaskAndWaitsForIt) {
  auto winding_down = [](std::atomic<bool>& ended) {
    return [&ended](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(100ms);
      ended = true;
    };
  };
  std::atomic<bool> first{false}, second{false};
  {
    TaskHandle task = spawn_task(winding_down(first));
    task = spawn_task(winding_down(second));
    EXPECT_TRUE(first.load()) << "the replaced task ended before the assignment returned";
    EXPECT_FALSE(second.load());
    EXPECT_FALSE(task.ended());
  }
  EXPECT_TRUE(second.load()) << "the task ended before its handle's end returned";
  EXPECT_EQ(live_tasks(), 0u);
}

}  // namespace
}  // namespace tarnelo::apptunnel
