/*
 * Tests how the bridge routes MIDI between Mixxx, a Bluetooth phone and a Wi-Fi phone, using the
 * fake harness and manual time. Each test builds a Started fixture, which approves two keys in the
 * fake secrets store, starts the bridge and runs its ready work. Helpers then make a phone active,
 * send its frames, and compare the log lines written since a mark. Wi-Fi frames are compared with
 * their sequence bytes zeroed.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/bridge_harness.h"
#include "fakes/test_phone.h"

namespace kavren::testing {
namespace {

// phoneSends always sends from this endpoint, so MIDI tests make kPhone the active phone first.
const Endpoint kPhone = ipv4("192.168.1.20", 53012);
// Note-on, first channel, key 0x3C, velocity 0x7F: one complete 3-byte group.
const Bytes kNoteOn = {0x90, 0x3C, 0x7F};

// Unsigned pings carry the legacy key; signed pings and MIDI are tagged with the signing key.
const std::string kLegacyKey = "0123456789abcdef0123456789abcdef";
const std::string kSigningKey = "fedcba9876543210fedcba9876543210";

struct Started : BridgeHarness {
  std::uint64_t counter = 0;
  Started() {
    // Both keys are approved under the first item; only the signing key has an entry in the V2
    // item, with "signs" set.
    secrets.items["approvedPhones"] = {{kLegacyKey, "Legacy"}, {kSigningKey, "Signing"}};
    secrets.items["approvedPhonesV2"] = {{kSigningKey, {{"signs", true}, {"replies", false}}}};
    bridge->verbose = true;
    bridge->start();
    // Runs what start() scheduled, so each test begins from a bridge that is already running.
    time.runReady();
  }
  // Makes a phone at `at` the active one, its last datagram `age` seconds ago.
  void activePhone(const Endpoint& at, double age = 0, bool signs = false) {
    // Half-way between two ticks of the time rules, so that none falls on the age tested.
    time.advance(0.5);
    // Each signed frame takes a fresh ++counter, because a counter already seen for a key is
    // refused as a replay.
    network.send(at,
                 signs ? phone::signedPing(phone::kPingSigned, phone::kEcho, kSigningKey, ++counter)
                       : phone::legacyPing(phone::kEcho, "", kLegacyKey));
    time.runReady();
    EXPECT_TRUE(isActive(at));
    (void)network.takeSent(at);
    // The age is measured from the ping, which is the phone's last datagram.
    time.advance(age);
  }
  // The active phone sends MIDI with sequence number `seq`.
  void phoneSends(std::int64_t seq, const Bytes& midiBytes, bool signs = false) {
    // Truncates to the 16-bit sequence field, so values wrap modulo 65536; every value used here
    // fits.
    const auto s = static_cast<std::uint16_t>(seq);
    network.send(kPhone, signs ? phone::signedMidi(s, kSigningKey, ++counter, midiBytes)
                               : phone::legacyMidi(s, midiBytes));
  }
  // A plain frame as the phone gets it, its sequence number (random at start) left out.
  static Bytes plainFrame(const Bytes& midiBytes) {
    // The magic byte and the unsigned MIDI type, followed by two sequence bytes left at zero to
    // match withoutSeq.
    Bytes frame = {0x4D, 0x10, 0, 0};
    frame.insert(frame.end(), midiBytes.begin(), midiBytes.end());
    return frame;
  }
  static std::vector<Bytes> withoutSeq(std::vector<Bytes> frames) {
    // Bytes 2 and 3 hold the sequence number; a frame shorter than that is left as it is.
    for (auto& f : frames)
      if (f.size() >= 4) f[2] = f[3] = 0;
    return frames;
  }
  // Pass the returned count to linesSince to get only the lines logged after this point.
  std::size_t mark() const { return lines.size(); }
  std::vector<std::string> linesSince(std::size_t from) const {
    return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
  }
};

TEST(MixxxToPhone, GoesUnchangedToBluetoothAndAsBytesToALiveWifiPhone) {
  struct Case {
    bool bluetooth;
    // With nullopt, no Wi-Fi phone is made active.
    std::optional<double> wifiAge;  // seconds since the active phone's last datagram
    std::string route;
    bool overWifi;
  };
  // The cases at 2.999 and 3.0 place the Wi-Fi cut-off exactly at 3 seconds of silence.
  const Case cases[] = {
      {false, std::nullopt, "dropped: no phone", false},
      {true, std::nullopt, "Bluetooth", false},
      {false, 0.5, "Wi-Fi", true},
      {true, 2.999, "Bluetooth + Wi-Fi", true},
      // Still the active phone (the watchdog has not run), but silent: nothing over Wi-Fi.
      {false, 3.0, "dropped: no phone", false},
  };
  for (const Case& c : cases) {
    Started h;
    MidiRef dest = 0;
    if (c.bluetooth) {
      // A source and a destination with the Bluetooth name, announced by the notification and
      // picked up by runReady, let the bridge see a Bluetooth phone.
      h.midi.addSource("iPhone Bluetooth");
      dest = h.midi.addDestination("iPhone Bluetooth");
      h.midi.notify(kMidiObjectAdded);
      h.time.runReady();
    }
    if (c.wifiAge) h.activePhone(kPhone, *c.wifiAge);
    const std::size_t from = h.mark();

    // The log line shows only 90 3C 7F, the note-on group.
    const Words list = {0x30010203, 0x20903C7F};  // system exclusive travels to Bluetooth only
    h.midi.mixxxSends(list);
    h.time.runReady();

    EXPECT_EQ(h.linesSince(from),
              std::vector<std::string>{"Mixxx \u2192 phone  90 3C 7F  (" + c.route + ")"});
    if (c.bluetooth) {
      ASSERT_EQ(h.midi.sent.size(), 1u) << c.route;
      EXPECT_EQ(h.midi.sent[0].destination, dest);
      EXPECT_EQ(h.midi.sent[0].words, list);
    } else {
      EXPECT_TRUE(h.midi.sent.empty());
    }
    // Sent at once; 8 ms later the bridge sends the same frame again, with the same sequence
    // bytes, because the repeat is compared unaltered.
    const std::vector<Bytes> first = h.network.takeSent(kPhone);
    h.time.advance(0.008);
    const std::vector<Bytes> repeat = h.network.takeSent(kPhone);
    if (c.overWifi) {
      EXPECT_EQ(Started::withoutSeq(first), std::vector<Bytes>{h.plainFrame(kNoteOn)}) << c.route;
      EXPECT_EQ(repeat, first) << "sent again 8 ms later";
    } else {
      EXPECT_TRUE(first.empty() && repeat.empty()) << c.route;
    }
    // Recorded even in the cases where the MIDI was dropped.
    EXPECT_TRUE(h.bridge->status().lastFromMixxx.has_value());
  }
}

TEST(MixxxToPhone, UnloggedListsStillTravelWhereTheyCan) {
  Started h;
  h.midi.addDestination("iPhone Bluetooth");
  h.midi.notify(kMidiObjectAdded);
  h.time.runReady();
  h.activePhone(kPhone);
  const std::size_t from = h.mark();

  h.midi.mixxxSends({0x30010203});  // system exclusive only: Bluetooth, no bytes for Wi-Fi
  h.time.runReady();
  EXPECT_EQ(h.midi.sent.size(), 1u);
  EXPECT_TRUE(h.network.takeSent(kPhone).empty());

  // 0xB0 0x42 0x41 is a controller change; Wi-Fi gets it even though nothing is logged.
  h.midi.mixxxSends({0x20B04241});  // platter movement: sent, never logged
  h.time.runReady();
  EXPECT_EQ(Started::withoutSeq(h.network.takeSent(kPhone)),
            std::vector<Bytes>{h.plainFrame({0xB0, 0x42, 0x41})});
  // Neither list produces a log line.
  EXPECT_EQ(h.linesSince(from), std::vector<std::string>{});
}

TEST(MixxxToPhone, NotifiesTheMenuOnlyWhenMidiStartsAfterAPause) {
  Started h;
  const int before = h.changes;
  h.midi.mixxxSends({0x20903C7F});
  h.time.runReady();
  EXPECT_EQ(h.changes, before + 1);
  // A gap of 1 second still counts as a steady flow; a gap of 5 seconds counts as a pause.
  h.time.advance(1);
  h.midi.mixxxSends({0x20803C00});
  h.time.runReady();
  EXPECT_EQ(h.changes, before + 1) << "a steady flow is not news";
  // Updated to the latest send even when the menu is not notified.
  EXPECT_EQ(h.bridge->status().lastFromMixxx, h.time.now());
  h.time.advance(5);
  h.midi.mixxxSends({0x20903C7F});
  h.time.runReady();
  EXPECT_EQ(h.changes, before + 2);
}

TEST(BluetoothToMixxx, PassesListsUnchangedAndLogsWhatItCanDescribe) {
  Started h;
  const MidiRef phone = h.midi.addSource("iPhone Bluetooth");
  h.midi.notify(kMidiObjectAdded);
  h.time.runReady();
  const std::size_t from = h.mark();

  // The lists pass through unchanged; only the first contains a group that can be logged, so there
  // is one line.
  h.midi.deviceSends(phone, {0x20903C7F, 0x30010203});
  h.midi.deviceSends(phone, {0x30010203});
  EXPECT_EQ(h.midi.toMixxx, (std::vector<Words>{{0x20903C7F, 0x30010203}, {0x30010203}}));
  EXPECT_EQ(h.linesSince(from),
            std::vector<std::string>{"phone \u2192 Mixxx  90 3C 7F  (Bluetooth)"});
}

TEST(WifiToMixxx, LogsEveryGroupUnfilteredAndInjectsCompleteMessages) {
  struct Case {
    Bytes midi;
    bool peerSigned;
    std::string line;
    std::vector<Words> lists;
  };
  // The last case is two bytes, an incomplete group: the line shows no bytes and nothing reaches
  // Mixxx.
  const Case cases[] = {
      {kNoteOn, false, "phone \u2192 Mixxx  90 3C 7F  (Wi-Fi)", {{0x20903C7F}}},
      {{0xB0, 0x42, 0x41}, true, "phone \u2192 Mixxx  B0 42 41  (Wi-Fi, signed)", {{0x20B04241}}},
      {{0x90, 0x3C}, false, "phone \u2192 Mixxx    (Wi-Fi)", {}},
  };
  for (const Case& c : cases) {
    Started h;
    // A signed ping makes this phone's MIDI expected in signed form too.
    h.activePhone(kPhone, 0, c.peerSigned);
    const std::size_t from = h.mark();
    h.phoneSends(1, c.midi, c.peerSigned);
    h.time.runReady();
    EXPECT_EQ(h.linesSince(from), std::vector<std::string>{c.line});
    EXPECT_EQ(h.midi.toMixxx, c.lists) << c.line;
  }
}

// 150 messages of 3 bytes each form a 450-byte frame; Mixxx receives at most 60 messages per list.
TEST(WifiToMixxx, AFrameOf150MessagesReachesMixxxAsListsOf60And60And30) {
  Started h;
  Bytes midi;
  for (int i = 0; i < 150; ++i)
    midi.insert(midi.end(), {0x90, static_cast<std::uint8_t>(i % 128), 0x7F});
  h.activePhone(kPhone);
  h.phoneSends(1, midi);
  h.time.runReady();
  ASSERT_EQ(h.midi.toMixxx.size(), 3u);
  EXPECT_EQ(h.midi.toMixxx[0].size(), 60u);
  EXPECT_EQ(h.midi.toMixxx[1].size(), 60u);
  EXPECT_EQ(h.midi.toMixxx[2].size(), 30u);
  // 149 % 128 = 21 = 0x15, so the last word is 0x2090157F.
  EXPECT_EQ(h.midi.toMixxx[2].back(), 0x2090157Fu);  // the last message: key 149 % 128
  // Every list is injected with timestamp 0.
  EXPECT_EQ(h.midi.toMixxxTimeStamps, (std::vector<std::uint64_t>{0, 0, 0}));
}

TEST(WifiToMixxx, ARepeatedSequenceNumberIsDroppedUntil256OthersFollowed) {
  Started h;
  h.bridge->verbose = false;
  h.activePhone(kPhone);
  auto serve = [&](std::int64_t seq) {
    const std::size_t before = h.midi.toMixxx.size();
    h.phoneSends(seq, kNoteOn);
    h.time.runReady();
    return h.midi.toMixxx.size() > before;
  };
  EXPECT_TRUE(serve(7));
  EXPECT_FALSE(serve(7)) << "the phone's repeat of the same frame";
  // The values 100 through 354 are 255 distinct numbers, so 7 is still one of the last 256.
  for (std::int64_t seq = 100; seq < 355; ++seq) ASSERT_TRUE(serve(seq));  // 255 others
  EXPECT_FALSE(serve(7)) << "still among the last 256";
  // 1000 is the 256th other number, which pushes 7 out of the window.
  EXPECT_TRUE(serve(1000));
  EXPECT_TRUE(serve(7)) << "256 others later it is new again";
}

}  // namespace
}  // namespace kavren::testing
