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

}  // namespace
}  // namespace tarnelo::apptunnel
