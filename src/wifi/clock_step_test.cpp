// The Wi-Fi layer runs every duration on the monotonic clock: setting the wall clock back or
// forward (by hand, or NTP on a board without a real-time clock) neither keeps a hand-off key
// served past its minute nor drops the phone that is playing.
#include <gtest/gtest.h>

#include "fakes/trust_harness.h"

namespace kavren::testing {
namespace {

using namespace phone;

const std::string kKey = "0123456789abcdef0123456789abcdef";

TEST(ClockSteps, AWallClockSetBackKeepsNoHandOffAlive) {
  TrustHarness h;
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012);
  phone.ping("Pixel");
  h.time.runReady();
  ASSERT_EQ(h.asked.size(), 1u);
  h.answer(true);
  h.time.stepWallClock(-3600);
  h.time.advance(600);
  phone.replies();
  phone.ping("Pixel");
  h.time.runReady();
  for (const auto& reply : phone.replies())
    EXPECT_NE(reply.size(), 43u) << "the key was handed out 600 s after the approval";
}

TEST(ClockSteps, AWallClockSetForwardDropsNoLivePhone) {
  for (const double step : {3600.0, -3600.0}) {
    TrustHarness h;
    h.approve(kKey, "DJ Phone");
    h.start();
    auto phone = h.phoneAt("192.168.1.20", 53012, kKey);
    for (int second = 0; second < 10; ++second) {
      if (second == 5) h.time.stepWallClock(step);
      phone.ping("DJ Phone");
      h.time.advance(1);
    }
    EXPECT_EQ(h.count("Wi-Fi: phone went quiet"), 0) << step;
    EXPECT_TRUE(h.engine().alive(h.time.monotonicNow())) << step;
  }
}

}  // namespace
}  // namespace kavren::testing
