// Datagram dispatch: which handler each type byte reaches, and the 0.2-second notice on every
// connection a datagram leaves neither active nor admitted.
#include <gtest/gtest.h>

#include "fakes/trust_harness.h"

namespace kavren::testing {
namespace {

using namespace phone;

const std::string kKey = "0123456789abcdef0123456789abcdef";

// Only the legacy handler treats any frame on an admitted connection as a sign of life; the
// signed and pairing handlers ignore a frame without a valid key or session. So whether the
// active legacy phone's last-seen time moves tells which handler a type byte reached.
TEST(Dispatch, OnlySignedAndPairingTypesBypassTheLegacyHandler) {
  struct Case {
    std::uint8_t type;
    bool legacy;
  };
  const Case cases[] = {
      {0x21, false}, {0x23, false}, {0x30, false}, {0x7E, false}, {0x24, false}, {0x26, false},
      {0x01, true},  {0x10, true},  {0x22, true},  {0x25, true},  {0x27, true},  {0x31, true},
      {0x03, true},  {0x00, true},  {0x7D, true},  {0xFF, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    TrustHarness h;
    h.approve(kKey, "DJ Phone");
    h.start();
    auto phone = h.phoneAt("192.168.1.20", 53012, kKey);
    phone.ping();
    h.time.runReady();
    const Instant admittedAt = h.engine().activePhone().lastSeen();
    h.time.advance(1);
    // 30 bytes: long enough for every family, signed by nobody.
    Bytes frame(30, 0xEE);
    frame[0] = 0x4D;
    frame[1] = c.type;
    phone.send(frame);
    h.time.runReady();
    EXPECT_EQ(h.engine().activePhone().lastSeen() != admittedAt, c.legacy);
    EXPECT_TRUE(h.hasPhone());
  }
}

TEST(Dispatch, LegacyByeIsATypeOfItsOwnAndSignedByeIsSigned) {
  TrustHarness h;
  h.approve(kKey, "DJ Phone");
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012, kKey);
  phone.ping();
  h.time.runReady();
  phone.send({0x4D, 0x7E});  // too short for a signed bye: ignored
  h.time.runReady();
  EXPECT_TRUE(h.hasPhone());
  phone.send({0x4D, 0x7F});  // a complete legacy bye
  h.time.runReady();
  EXPECT_FALSE(h.hasPhone());
}

TEST(Dispatch, UnservedConnectionIsCancelledTwoTenthsOfASecondAfterItsDatagram) {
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

TEST(Dispatch, AnUnservedSenderHoldsOneNoticeHoweverManyDatagramsItSends) {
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

TEST(Dispatch, EmptyDatagramDoesNotStopTheLoopAndServedConnectionsStay) {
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

TEST(Dispatch, ReceiveErrorEndsThatConnectionsLoopQuietly) {
  TrustHarness h;
  h.approve(kKey, "DJ Phone");
  h.start();
  auto phone = h.phoneAt("192.168.1.20", 53012, kKey);
  phone.ping();
  h.time.runReady();
  phone.replies();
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

}  // namespace
}  // namespace kavren::testing
