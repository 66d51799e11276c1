// Checks what the bridge sends back to a phone that asked for signed replies: signed pongs
// (0x25) and signed MIDI (0x31). A reply counts only when its tag was made with the reply-domain
// byte ahead of the frame, it names our key id, and its counter is above every counter
// accepted before (pongs and MIDI share one counter on the bridge). The bridge sends each MIDI
// frame twice, 8 ms apart, so an exact copy of a recently accepted frame is a repeat, not an
// error. Also the repeat filter for unsigned MIDI (0x10), by sequence number.
// Never accepts a frame it could not verify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "phone_protocol.h"

namespace kavren::phone {

class ReplyVerifier {
 public:
  enum class Verdict {
    accepted,
    repeat,                // an exact copy of a recently accepted frame
    malformed,             // not a signed pong of 30 bytes or a signed MIDI frame of 24 or more
    badTag,                // the tag does not verify with our key
    missingReplyDomain,    // signed with our key, but without the reply-domain byte
    wrongKeyId,            // verifies, but carries another key's id
    counterNotIncreasing,  // verifies, but its counter is not above the highest seen
  };
  struct Result {
    Verdict verdict = Verdict::malformed;
    std::optional<SignedReply> reply;  // the fields, whenever the layout was right
  };

  explicit ReplyVerifier(std::string key) : key_(std::move(key)) {}

  Result check(ByteView datagram);
  std::optional<std::uint64_t> highestCounter() const { return highest_; }

 private:
  static constexpr std::size_t kRecentFrames = 32;

  std::string key_;
  std::optional<std::uint64_t> highest_;
  std::deque<Bytes> recent_;
};

const char* describe(ReplyVerifier::Verdict verdict);

// Unsigned MIDI frames carry no counter; a sequence number seen among the last few frames
// marks the 8 ms repeat.
class SeqRepeatFilter {
 public:
  // True the first time a sequence number shows up (within the recent window).
  bool firstSight(std::uint16_t seq);

 private:
  static constexpr std::size_t kRecentSeqs = 64;
  std::deque<std::uint16_t> recent_;
};

}  // namespace kavren::phone
