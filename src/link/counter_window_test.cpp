#include "link/counter_window.h"

#include <gtest/gtest.h>

#include <limits>

namespace kavren {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(CounterWindow, ReplaySequenceHoldsForEveryFloor) {
  struct Step {
    std::uint64_t offset;
    bool accepted;
    std::uint64_t top;  // offset of top after the step
  };
  const Step steps[] = {
      {0, false, 0},      // not above the floor
      {1, true, 1},       //
      {1, false, 1},      // replay
      {300, true, 300},   // jump ahead
      {44, false, 300},   // exactly a window below top: too old
      {45, true, 300},    // just inside, never seen
      {45, false, 300},   // replay
      {299, true, 300},   //
      {300, false, 300},  // replay of top
  };
  // Floor 0, a floor whose window crosses 2^32, and the highest floor the sequence fits under.
  for (const std::uint64_t floor : {std::uint64_t{0}, std::uint64_t{0xffffff80}, kMax - 301}) {
    CounterWindow window(floor);
    EXPECT_EQ(window.floor(), floor);
    EXPECT_EQ(window.top(), floor);
    for (const Step& step : steps) {
      EXPECT_EQ(window.accept(floor + step.offset), step.accepted)
          << "floor " << floor << " counter floor+" << step.offset;
      EXPECT_EQ(window.top(), floor + step.top) << "floor " << floor;
    }
  }
}

TEST(CounterWindow, YoungWindowTakesAnyUnseenCounterAboveFloor) {
  CounterWindow window(0);
  EXPECT_TRUE(window.accept(256));
  EXPECT_TRUE(window.accept(1));   // top - 256 would wrap: no age limit yet
  EXPECT_FALSE(window.accept(0));  // the floor still holds
  EXPECT_TRUE(window.accept(512));
  EXPECT_FALSE(window.accept(256));  // shares a slot with 512, refused as too old
  EXPECT_TRUE(window.accept(257));
}

TEST(CounterWindow, EmptySlotMarkerIsNeverAccepted) {
  CounterWindow fresh;
  EXPECT_FALSE(fresh.accept(kMax));
  // Once slot 255 holds a real counter, only the marker rule stops 2^64 - 1.
  CounterWindow used(kMax - 300);
  EXPECT_TRUE(used.accept(kMax - 256));  // slot 255
  EXPECT_FALSE(used.accept(kMax));
  EXPECT_EQ(used.top(), kMax - 256);
  EXPECT_TRUE(used.accept(kMax - 1));
}

TEST(CounterWindow, SetTopMovesTheAgeLimit) {
  CounterWindow window(10);
  window.setTop(1000);
  EXPECT_FALSE(window.accept(744));
  EXPECT_TRUE(window.accept(745));
  EXPECT_EQ(window.top(), 1000u);
  EXPECT_EQ(window.floor(), 10u);
}

}  // namespace
}  // namespace kavren
