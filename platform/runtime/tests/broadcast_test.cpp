#include "runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarnelo::platform::runtime {
namespace {

using B = Broadcast<int>;

TEST(Broadcast, ReceiverFarBehindIsToldItLaggedThenGetsTheOldestHeld) {
  auto [tx, rx] = B::channel(4096);
  for (int i = 1; i <= 4100; ++i) ASSERT_TRUE(tx.send(i));
  auto first = rx.recv();
  EXPECT_EQ(first.status, RecvStatus::Lagged);
  EXPECT_EQ(first.missed, 4u);
  for (int want = 5; want <= 4100; ++want) {
    auto r = rx.try_recv();
    ASSERT_EQ(r.status, RecvStatus::Value) << want;
    ASSERT_EQ(*r.value, want);
  }
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(Broadcast, ReceiversAreIndependentAndStartAfterTheLastSend) {
  auto [tx, a] = B::channel(8);
  tx.send(1);
  auto b = tx.subscribe();  // sees nothing sent before it
  tx.send(2);
  EXPECT_EQ(*a.recv().value, 1);
  EXPECT_EQ(*a.recv().value, 2);
  EXPECT_EQ(*b.recv().value, 2);
  EXPECT_EQ(b.try_recv().status, RecvStatus::Empty);
  // A slow receiver does not hold back the sender or the others.
  for (int i = 3; i < 20; ++i) tx.send(i);
  EXPECT_EQ(a.recv().status, RecvStatus::Lagged);
  EXPECT_EQ(*a.recv().value, 12);
}

TEST(Broadcast, EndsAfterTheHeldValuesWhenTheLastSenderGoes) {
  auto [tx, rx] = B::channel(4);
  auto copy = tx;
  tx.send(7);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Value);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);  // `copy` still sends
  { auto gone = std::move(copy); }
  EXPECT_EQ(rx.recv().status, RecvStatus::Closed);
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)).status, RecvStatus::Closed);
}

TEST(Broadcast, SendWithoutReceiversIsDropped) {
  auto [tx, rx] = B::channel(4);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  auto late = tx.subscribe();
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(*late.recv().value, 2);
}

TEST(Broadcast, RecvWaitsForAnotherThreadsSends) {
  auto [tx, rx] = B::channel(16);
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(5)).status, RecvStatus::Empty);
  std::thread producer([sender = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) sender.send(i);
  });
  // Every value arrives in order, possibly with lag notices in between; the
  // end comes once the producer's sender is gone.
  int last = -1;
  std::uint64_t missed = 0, received = 0;
  while (true) {
    auto r = rx.recv();
    if (r.status == RecvStatus::Closed) break;
    if (r.status == RecvStatus::Lagged) {
      missed += r.missed;
      continue;
    }
    ASSERT_EQ(r.status, RecvStatus::Value);
    ASSERT_GT(*r.value, last);
    last = *r.value;
    ++received;
  }
  producer.join();
  EXPECT_EQ(last, 999);
  EXPECT_EQ(received + missed, 1000u);
}

}  // namespace
}  // namespace tarnelo::platform::runtime
