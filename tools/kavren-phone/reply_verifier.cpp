/*
 * Checks signed replies in a fixed order: layout, tag, key id, exact copy, then counter. The first
 * check that fails sets the verdict, and state changes only for an accepted frame. When the layout
 * parses, the parsed reply is returned even if a later check fails. A separate filter drops
 * unsigned sequence numbers that were seen recently.
 */
#include "reply_verifier.h"

#include <algorithm>

namespace kavren::phone {

ReplyVerifier::Result ReplyVerifier::check(ByteView datagram) {
  Result result;
  result.reply = parseSignedReply(datagram);
  if (!result.reply) return result;

  // The last 8 bytes are the received tag, and everything before them is the signed body. This
  // relies on parseSignedReply having already refused anything too short.
  ByteView body = datagram.first(datagram.size() - 8);
  ByteView received = datagram.last(8);
  // The plain tag is computed only after the reply-domain tag fails, and only to pick which
  // failure to report.
  if (!constantTimeEqual(replyTag(key_, body), received)) {
    // Worth telling apart: a bridge that signs replies like phone frames is a bridge bug.
    result.verdict = constantTimeEqual(tag(key_, body), received) ? Verdict::missingReplyDomain
                                                                  : Verdict::badTag;
    return result;
  }
  if (result.reply->keyId != keyId(key_)) {
    result.verdict = Verdict::wrongKeyId;
    return result;
  }
  // This must run before the counter test. A repeat carries the same counter and would otherwise
  // be reported as counterNotIncreasing.
  bool copy = std::any_of(recent_.begin(), recent_.end(), [&](const Bytes& frame) {
    return std::equal(frame.begin(), frame.end(), datagram.begin(), datagram.end());
  });
  if (copy) {
    result.verdict = Verdict::repeat;
    return result;
  }
  // An empty highest_ means nothing has been accepted yet, so any counter passes.
  if (highest_ && result.reply->counter <= *highest_) {
    result.verdict = Verdict::counterNotIncreasing;
    return result;
  }
  highest_ = result.reply->counter;
  // Only accepted frames enter the window. With kRecentFrames at 32, the 33rd accepted frame
  // pushes out the oldest.
  recent_.emplace_back(datagram.begin(), datagram.end());
  if (recent_.size() > kRecentFrames) recent_.pop_front();
  result.verdict = Verdict::accepted;
  return result;
}

const char* describe(ReplyVerifier::Verdict verdict) {
  switch (verdict) {
    case ReplyVerifier::Verdict::accepted:
      return "accepted";
    case ReplyVerifier::Verdict::repeat:
      return "repeat";
    case ReplyVerifier::Verdict::malformed:
      return "malformed signed reply";
    case ReplyVerifier::Verdict::badTag:
      return "bad signature";
    case ReplyVerifier::Verdict::missingReplyDomain:
      return "signed without the reply-domain byte";
    case ReplyVerifier::Verdict::wrongKeyId:
      return "carries another key id";
    case ReplyVerifier::Verdict::counterNotIncreasing:
      return "counter did not increase";
  }
  return "?";
}

// This is a linear search over at most 64 numbers. A number that comes back after 64 newer ones
// counts as a first sight again.
bool SeqRepeatFilter::firstSight(std::uint16_t seq) {
  if (std::find(recent_.begin(), recent_.end(), seq) != recent_.end()) return false;
  recent_.push_back(seq);
  if (recent_.size() > kRecentSeqs) recent_.pop_front();
  return true;
}

}  // namespace kavren::phone
