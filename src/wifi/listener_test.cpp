// Wi-Fi start-up: the advertisement, the listener's states, connections that close, and the
// time rules that run even without a listener.
#include <gtest/gtest.h>

#include "fakes/trust_harness.h"
#include "link/link_v2.h"

namespace kavren::testing {
namespace {

using namespace phone;

const std::string kKey = "0123456789abcdef0123456789abcdef";

// The TXT pairs must come in this order, the v2 key before the v3 key, since startWifi builds the
// advertisement that way and the comparison is an exact vector match.
TEST(Listener, AdvertisesExactlyTheTwoProtocolGenerationsAndReportsReady) {
  TrustHarness h;
  h.start();
  ASSERT_NE(h.network.listener, nullptr);
  EXPECT_TRUE(h.network.listener->started);
  EXPECT_EQ(h.network.listener->service.type, "_kavren._udp");
  EXPECT_EQ(h.network.listener->service.txt,
            (std::vector<std::pair<std::string, std::string>>{{"v", "2"}, {"p", "3"}}));
  EXPECT_TRUE(h.logged(
      "Wi-Fi: listening on UDP 21928 (_kavren._udp, protocol v3, v2 and legacy phones too)"));
  EXPECT_TRUE(h.bridge->status().wifiListening);

  // runReady lets the work the failure report queued run before the log and status are read.
  h.network.listenerState(Listener::State::failed, "Network is down");
  h.time.runReady();
  EXPECT_TRUE(h.logged("Wi-Fi: listener failed — Network is down"));
  EXPECT_FALSE(h.bridge->status().wifiListening);
}

TEST(Listener, WifiIsStartingUntilTheListenerReportsAndTheLogLineNeverRunsAheadOfTheStatus) {
  // The listener reports from its own queue, some time after start(): a status read in between
  // (the tray's first snapshot, "kavren-vuvo status") must not take it for a failure.
  TrustHarness h;
  // With the listener silent after start(), the status must show neither listening nor failed
  // until a state arrives.
  h.network.readyOnStart = false;
  std::optional<Bridge::Status> whenLogged;
  // The status is captured at the moment each line is logged, so the test sees what a reader of
  // that line would see.
  h.onLine = [&](std::string_view line) {
    if (line.starts_with("Wi-Fi: listening") || line.starts_with("Wi-Fi: listener failed"))
      whenLogged = h.bridge->status();
  };
  h.start();
  h.time.advance(1);
  EXPECT_FALSE(h.bridge->status().wifiListening);
  EXPECT_FALSE(h.bridge->status().wifiFailed) << "not reported yet is not failed";

  h.network.listenerState(Listener::State::ready);
  h.time.runReady();
  ASSERT_TRUE(whenLogged.has_value());
  EXPECT_TRUE(whenLogged->wifiListening);
  EXPECT_FALSE(whenLogged->wifiFailed);

  whenLogged.reset();
  h.network.listenerState(Listener::State::failed, "Network is down");
  h.time.runReady();
  ASSERT_TRUE(whenLogged.has_value());
  EXPECT_FALSE(whenLogged->wifiListening);
  EXPECT_TRUE(whenLogged->wifiFailed);
}

TEST(Listener, ListenerThatCannotBeCreatedLeavesTheWatchdogRunning) {
  TrustHarness h;
  // makeListener fails here, so no listener exists, yet the watchdog is still scheduled.
  h.network.refuseListener("Address already in use", PortHolder{"rtpmidid", 4242});
  h.start();
  EXPECT_TRUE(h.logged("Wi-Fi: could not start — Address already in use; \u201Crtpmidid\u201D (process 4242) "
                       "uses UDP port 21928"));
  EXPECT_FALSE(h.bridge->status().wifiListening);
  EXPECT_TRUE(h.bridge->status().wifiFailed);
  EXPECT_EQ(h.bridge->status().wifiPortHolder, "rtpmidid");
  // The watchdog's first tick is at 1 s with a 1 s period, so two seconds guarantee at least one
  // tick, which saves the reply counter.
  h.time.advance(2);
  EXPECT_GE(h.settings.writes["replyCounter"], 1) << "the watchdog saved the reply counter";
}

TEST(Listener, KeysAreLoadedBeforeTheFirstDatagram) {
  TrustHarness h;
  h.approve(kKey, "DJ Phone");
  h.start();
  // No time is advanced: startWifi loads the keys synchronously on wifiQueue before opening the
  // listener, so the key is already found both by its text and by its id number.
  EXPECT_TRUE(h.engine().keys().approved(kKey));
  EXPECT_NE(h.engine().keys().keyWithId(LinkV2::keyIdNumber(kKey)), nullptr);
}

TEST(Listener, ClosingTheActivePhonesConnectionLogsOnceAndOthersCloseQuietly) {
  TrustHarness h;
  h.approve(kKey, "DJ Phone");
  h.start();
  auto stranger = h.phoneAt("192.168.1.30", 40000);
  stranger.send({0x4D, 0x10, 0, 0});
  auto phone = h.phoneAt("192.168.1.20", 53012, kKey);
  phone.ping("DJ Phone");
  // Half a second is past the unserved grace, and that cancellation must add no log line because
  // the stranger was never wifiPeer.
  h.time.advance(0.5);  // the stranger's connection is cancelled meanwhile
  const std::size_t lines = h.lines.size();
  ASSERT_EQ(h.bridge->status().wifiPhone, "DJ Phone");

  auto connection = h.network.connectionOf(phone.at);
  // Cancelling the active phone's connection reaches connectionStateChanged, which calls dropPeer:
  // exactly one new line, no phone in the status and no admissions left.
  connection->cancel();
  h.time.runReady();
  EXPECT_EQ(h.count("Wi-Fi: phone's connection closed"), 1);
  EXPECT_EQ(h.lines.size(), lines + 1);
  EXPECT_FALSE(h.bridge->status().wifiPhone);
  EXPECT_TRUE(h.engine().admissions().empty());
}

}  // namespace
}  // namespace kavren::testing
