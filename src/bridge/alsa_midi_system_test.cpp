/*
 * Checks the static mapping between sequencer addresses and references, the start hint for a
 * missing or unopenable sequencer device, and the text given for ALSA statuses.
 */
#include "bridge/alsa_midi_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace kavren {
namespace {

using Address = AlsaMidiSystem::Address;

TEST(AlsaMidiSystem, PortReferencesRoundTripAndNeverCollideWithNone) {
  // Address{0, 0} maps to 1, never 0, and Address{128, 3} maps to ((128 << 8) | 3) + 1 = 32772.
  for (const Address a : {Address{0, 0}, Address{14, 0}, Address{128, 3}, Address{191, 253}}) {
    const MidiRef ref = AlsaMidiSystem::portRef(a);
    EXPECT_NE(ref, 0u);
    EXPECT_EQ(AlsaMidiSystem::address(ref), a);
  }
  EXPECT_EQ(AlsaMidiSystem::address(0), std::nullopt);
  // A client reference (base plus client 128) must not decode as a port address.
  EXPECT_EQ(AlsaMidiSystem::address(AlsaMidiSystem::kClientRefBase + 128), std::nullopt);
}

TEST(AlsaMidiSystem, StartHintNamesTheCauseOfAMissingOrClosedSequencer) {
  EXPECT_EQ(alsaStartHint("/nonexistent/snd/seq"),
            " Load the ALSA sequencer (sudo modprobe snd-seq).");
  const auto file =
      std::filesystem::temp_directory_path() / ("kavren-seq-" + std::to_string(getpid()));
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // An existing file that opens gives no hint.
  EXPECT_EQ(alsaStartHint(file), "");
  // Root opens anything; the audio-group hint can only be seen as an ordinary user.
  if (geteuid() != 0) {
    // Removing every permission makes opening fail for an ordinary user, as a sequencer outside
    // the audio group would.
    std::filesystem::permissions(file, std::filesystem::perms::none);
    EXPECT_EQ(alsaStartHint(file),
              " Add yourself to the audio group (sudo usermod -aG audio $USER) and log in again.");
  }
  std::filesystem::remove(file);
}

TEST(AlsaMidiSystem, DescribesStatusesInAlsaTerms) {
  AlsaMidiSystem midi;
  EXPECT_EQ(midi.errorDomain(), "ALSA");
  EXPECT_EQ(midi.describeStatus(-13), "ALSA error -13 (Permission denied)");
}

}  // namespace
}  // namespace kavren
