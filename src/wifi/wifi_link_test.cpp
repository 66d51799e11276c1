// The Wi-Fi layer, which runs the trust engine and carries out its effects, on a bridge of
// fakes in virtual time: the listener and its advertisement, connections and their receive
// loops, the 0.2 s notice on a connection the engine neither serves nor admits, the approval
// hooks, the tick timer, and durations on the monotonic clock whatever the wall clock does.
// What the trust rules decide is tested on the engine (src/trust/trust_engine*_test.cpp).
#include <gtest/gtest.h>

#include <set>

#include "fakes/trust_harness.h"
#include "link/link_v2.h"

namespace kavren::testing {
namespace {

using namespace phone;

const std::string kKey = "0123456789abcdef0123456789abcdef";
const Endpoint kPhone = ipv4("192.168.1.20", 53012);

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

  h.network.listenerState(Listener::State::failed, "Network is down");
  h.time.runReady();
  EXPECT_TRUE(h.logged("Wi-Fi: listener failed — Network is down"));
  EXPECT_FALSE(h.bridge->status().wifiListening);
}

TEST(Listener, WifiIsStartingUntilTheListenerReportsAndTheLogLineNeverRunsAheadOfTheStatus) {
  // The listener reports from its own queue, some time after start(): a status read in between
  // (the tray's first snapshot, "kavren-vuvo status") must not take it for a failure.
  TrustHarness h;
  h.network.readyOnStart = false;
  std::optional<Bridge::Status> whenLogged;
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
  h.network.refuseListener("Address already in use", PortHolder{"rtpmidid", 4242});
  h.start();
  EXPECT_TRUE(h.logged(
      "Wi-Fi: could not start — Address already in use; \u201Crtpmidid\u201D (process 4242) "
      "uses UDP port 21928"));
  EXPECT_FALSE(h.bridge->status().wifiListening);
  EXPECT_TRUE(h.bridge->status().wifiFailed);
  EXPECT_EQ(h.bridge->status().wifiPortHolder, "rtpmidid");
  h.time.advance(2);
  EXPECT_GE(h.settings.writes["replyCounter"], 1) << "the watchdog saved the reply counter";
}

TEST(Listener, KeysAreLoadedBeforeTheFirstDatagram) {
  TrustHarness h;
  h.approve(kKey, "DJ Phone");
  h.start();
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
  h.time.advance(0.5);  // the stranger's connection is cancelled meanwhile
  const std::size_t lines = h.lines.size();
  ASSERT_EQ(h.bridge->status().wifiPhone, "DJ Phone");

  auto connection = h.network.connectionOf(phone.at);
  connection->cancel();
  h.time.runReady();
  EXPECT_EQ(h.count("Wi-Fi: phone's connection closed"), 1);
  EXPECT_EQ(h.lines.size(), lines + 1);
  EXPECT_FALSE(h.bridge->status().wifiPhone);
  EXPECT_TRUE(h.engine().admissions().empty());
}

TEST(Connections, UnservedConnectionIsCancelledTwoTenthsOfASecondAfterItsDatagram) {
  struct Case {
    Bytes datagram;
    bool answered;  // else it does nothing, and its sender never gets a connection
  };
  const Case cases[] = {
      {{}, false},                                    // empty
      {{0x4D}, false},                                // one byte
      {{0x58, 0x01, 0x02}, false},                    // not ours
      {{0x4D, 0x10, 0, 1, 0x90, 0x40, 0x7F}, false},  // MIDI without admission
      {legacyPing(kEcho, "Pixel"), true},             // answered with a wait, still unserved
  };
  for (const auto& c : cases) {
    TrustHarness h;
    h.start();
    auto phone = h.phoneAt("192.168.1.20", 53012);
    const std::size_t lines = h.lines.size();
    phone.send(c.datagram);
    h.time.advance(0.199);
    EXPECT_TRUE(h.midi.toMixxx.empty());
    if (!c.answered) {
      EXPECT_EQ(h.network.connectionsMade, 0);
      EXPECT_EQ(h.network.strangersDropped, 1);
      EXPECT_EQ(h.lines.size(), lines) << h.logText();
      continue;
    }
    auto connection = h.network.connectionOf(phone.at);
    ASSERT_NE(connection, nullptr);
    h.time.advance(0.001);
    EXPECT_TRUE(connection->cancelled());
    EXPECT_EQ(h.network.connectionOf(phone.at), nullptr);
  }
}

TEST(Connections, AnUnservedSenderHoldsOneNoticeHoweverManyDatagramsItSends) {
  TrustHarness h;
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012);
  phone.send(legacyPing(kEcho, "Pixel"));  // a wait, so the sender has a connection
  h.time.runReady();
  const std::size_t timers = h.time.pending();
  for (int i = 0; i < 500; ++i) {
    h.time.advance(0.0003);
    phone.send({0x4D, 0x10, 0, 1, 0x90, 0x40, 0x7F});
  }
  h.time.runReady();
  EXPECT_EQ(h.time.pending(), timers);
  auto connection = h.network.connectionOf(phone.at);
  ASSERT_NE(connection, nullptr);
  // Due 0.2 s after the first datagram, as it was.
  h.time.advance(0.2 - 0.15 - 0.0001);
  EXPECT_FALSE(connection->cancelled());
  h.time.advance(0.0002);
  EXPECT_TRUE(connection->cancelled());
  EXPECT_TRUE(h.midi.toMixxx.empty());
}

TEST(Connections, EmptyDatagramDoesNotStopTheLoopAndServedConnectionsStay) {
  TrustHarness h;
  h.approve(kKey, "DJ Phone");
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012, kKey);
  phone.send({});
  phone.send({0x4D});
  phone.ping();  // on the same connection, before the notice runs out
  h.time.advance(1);
  auto connection = h.network.connectionOf(phone.at);
  ASSERT_NE(connection, nullptr);
  EXPECT_FALSE(connection->cancelled());
  EXPECT_EQ(phone.replies().size(), 1u);

  // Garbage from the active phone never puts it on notice.
  phone.send({0x00});
  phone.send({});
  h.time.advance(1);
  EXPECT_FALSE(connection->cancelled());
}

TEST(Connections, ReceiveErrorEndsThatConnectionsLoopQuietly) {
  TrustHarness h;
  auto phone = h.startPlaying(kKey);
  const std::size_t lines = h.lines.size();
  h.network.connectionOf(phone.at)->failReceive("Connection refused");
  h.time.runReady();
  phone.send(legacyMidi(1, {0x90, 0x40, 0x7F}));
  h.time.advance(0.5);
  EXPECT_TRUE(h.midi.toMixxx.empty());
  EXPECT_EQ(h.lines.size(), lines);
  // The phone goes quiet, the watchdog ends it, and its next datagram opens a new connection.
  h.time.advance(3);
  EXPECT_TRUE(h.logged("Wi-Fi: phone went quiet"));
  phone.ping();
  h.time.runReady();
  EXPECT_EQ(phone.replies().size(), 1u);
}

// The user interface's hooks: without them nobody is asked; with them each request reaches the
// desk, an answer (from whatever thread) only hands itself to the Wi-Fi queue, and a withdrawn
// request is taken off the desk.
TEST(ApprovalHooks, RequestsAnswersAndWithdrawalsGoThroughTheHooks) {
  {
    TrustHarness h(/*withHooks=*/false);
    h.start();
    auto phone = h.phoneAt("192.168.1.20", 53012);
    phone.send(legacyPing(kEcho, "Pixel"));
    h.time.runReady();
    EXPECT_EQ(phone.replies(), (std::vector<Bytes>{{0x4D, kWait}}));
    EXPECT_TRUE(h.engine().desk().waiting().empty());
    EXPECT_EQ(h.logText().find("asks to connect"), std::string::npos);
  }
  TrustHarness h;
  h.start();
  auto first = h.phoneAt("192.168.1.20", 53012);
  first.send(legacyPing(kEcho, "Pixel"));
  h.time.runReady();
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_EQ(h.asked[0].name, "Pixel");
  h.replies[0](true);
  EXPECT_FALSE(h.engine().desk().waiting().empty()) << "answered on the caller's thread";
  h.time.runReady();
  EXPECT_TRUE(h.engine().desk().waiting().empty());
  EXPECT_EQ(h.engine().keys().phones().size(), 1u);

  h.time.advance(61);
  auto second = h.phoneAt("192.168.1.30", 53012);
  second.send(legacyPing(kEcho, "Other"));
  h.time.advance(TrustEngine::approvalTimeout);
  ASSERT_EQ(h.asked.size(), 2u);
  EXPECT_EQ(h.withdrawn, (std::vector<std::int64_t>{h.asked[1].id}));
}

// A phone that only pings keeps pushing its silence deadline back: the Wi-Fi thread wakes for
// its pings and for nothing else until the pings stop, and then once, to notice.
TEST(TickTimer, APingingPhoneWakesTheBridgeOnlyForItsPings) {
  TrustHarness h;
  h.approve(kKey, "DJ");
  h.start();
  std::set<Time> pings;
  std::vector<Time> otherWakeUps;
  h.time.onRun = [&](Time at) {
    if (!pings.count(at)) otherWakeUps.push_back(at);
  };
  for (const double every : {1.0, 0.3, 2.9}) {
    for (int i = 0; i < 20; ++i) {
      pings.insert(h.time.now());
      h.network.send(kPhone, phone::legacyPing(phone::kEcho, "", kKey));
      h.time.advance(every);
    }
    EXPECT_TRUE(otherWakeUps.empty()) << "pings every " << every << " s";
    EXPECT_TRUE(h.engine().activePhone().present());
  }
  const Time lastPing = *pings.rbegin();
  h.time.advance(10);
  // One wake-up (its tasks for the log and the menu run at the same instant).
  ASSERT_EQ(std::set<Time>(otherWakeUps.begin(), otherWakeUps.end()).size(), 1u);
  EXPECT_GE(otherWakeUps[0], lastPing + 3.0);
  EXPECT_LT(otherWakeUps[0], lastPing + 4.0);
  EXPECT_FALSE(h.engine().activePhone().present());
}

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
