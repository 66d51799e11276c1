// The fuzzer's input language: a script of small steps played against a bridge on fakes in
// virtual time. Shared by the fuzzer and by the program that writes its seed corpus, so that
// seeds and fuzzer always agree on the encoding. Every byte string is a valid script: a step
// that runs out of bytes ends the script.
#pragma once

#include <cstdint>
#include <string_view>

namespace kavren::fuzz {

enum Step : std::uint8_t {
  // endpoint, length, bytes: one datagram exactly as given.
  kRaw = 0,
  // endpoint, type, counter step, key choice, length, bytes: a frame signed with a key the
  // harness knows (the approved test keys, or one a phone learnt by hand-off or pairing).
  kSigned = 1,
  // amount: virtual time moves on by one of kAdvances, or by amount / 100 s.
  kAdvance = 2,
  // bits: the user answers the latest request (bit 0 = allow).
  kAnswer = 3,
  // endpoint, choice: a commit (bit 0 clear) or a reveal (bit 0 set, named when bit 1 is set)
  // of one of the harness's phone key pairs (choice >> 4).
  kPairing = 4,
  // status, data1, data2: Mixxx sends one channel message.
  kMixxx = 5,
  // endpoint, how: that endpoint's connection is cancelled or its receive fails.
  kConnection = 6,
  // endpoint, key choice: a legacy ping carrying a key the harness knows, in the clear.
  kLegacyPing = 7,
};
inline constexpr int kSteps = 8;
inline constexpr int kEndpoints = 5;

// Approved before the bridge starts: one key that has never signed, one that signs.
inline constexpr std::string_view kLegacyKey = "00112233445566778899aabbccddeeff";
inline constexpr std::string_view kSigningKey = "ffeeddccbbaa99887766554433221100";

}  // namespace kavren::fuzz
