/*
 * Checks that tasks from queues sharing one VirtualTime run in due order, each seeing the clock at
 * its own due time, and that a repeating timer stops once its handle is released.
 */
#include "fakes/virtual_time.h"

#include <string>

#include <gtest/gtest.h>

namespace kavren::testing {
namespace {

TEST(VirtualTime, TasksOfAllQueuesRunInDueOrderAtTheirDueTime) {
  VirtualTime time;
  auto a = time.makeQueue("a");
  auto b = time.makeQueue("b");
  const Time start = time.now();
  std::string order;
  std::vector<double> at;
  a->asyncAfter(0.2, [&] {
    order += "2";
    at.push_back(secondsBetween(start, time.now()));
  });
  b->asyncAfter(0.1, [&] {
    order += "1";
    at.push_back(secondsBetween(start, time.now()));
  });
  a->async([&] { order += "0"; });
  // Runs the immediate task and b's task due at 0.1; a's task due at 0.2 still waits.
  time.advance(0.15);
  EXPECT_EQ(order, "01");
  time.advance(1);
  EXPECT_EQ(order, "012");
  ASSERT_EQ(at.size(), 2u);
  EXPECT_DOUBLE_EQ(at[0], 0.1);
  EXPECT_DOUBLE_EQ(at[1], 0.2);
  // Each advance ends at its full span, so 0.15 + 1.
  EXPECT_DOUBLE_EQ(secondsBetween(start, time.now()), 1.15);
}

TEST(VirtualTime, RepeatingTimerFiresOnScheduleUntilItsHandleGoes) {
  VirtualTime time;
  auto q = time.makeQueue("q");
  int fired = 0;
  auto timer = q->every(1, 1, [&] { ++fired; });
  time.advance(0.999);
  EXPECT_EQ(fired, 0);
  // The clock reaches 3.0, so the timer fires at 1, 2 and 3.
  time.advance(2.001);
  EXPECT_EQ(fired, 3);
  timer.reset();
  time.advance(5);
  EXPECT_EQ(fired, 3);
}

}  // namespace
}  // namespace kavren::testing
