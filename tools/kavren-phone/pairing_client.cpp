#include "pairing_client.h"

#include <limits>

namespace kavren::phone {

PairingClient::PairingClient(EcKeyPair own, const Echo& echo, std::string name)
    : own_(std::move(own)),
      echo_(echo),
      name_(std::move(name)),
      commit_(commitment(own_.publicKey())),
      nextDue_(-std::numeric_limits<double>::infinity()) {}

std::optional<Bytes> PairingClient::due(double now) {
  if (phase_ == Phase::paired || now < nextDue_) return std::nullopt;
  nextDue_ = now + resendInterval;
  if (phase_ == Phase::committing) return pairCommit(echo_, commit_, name_);
  return pairReveal(echo_, own_.publicKey(), name_);
}

PairingClient::Event PairingClient::receive(ByteView datagram, double now) {
  if (phase_ == Phase::paired) return Event::ignored;

  if (isWait(datagram)) {
    // While revealing, a wait means the bridge has no session for us any more (denied,
    // replaced or expired): only a new commit gets one.
    if (phase_ == Phase::revealing) {
      phase_ = Phase::committing;
      nextDue_ = now;
    }
    return Event::waited;
  }

  if (auto reply = parsePairReply(datagram)) {
    // A reply to someone else's commit, or to an older one, is not ours to use.
    if (!constantTimeEqual(reply->commit, commit_)) return Event::ignored;
    if (reply->bridgePublicKey == bridgeKey_) {
      // The bridge answers each reveal, and a repeated commit, from the same session until
      // the user decides: nothing new, but a session we still have.
      if (phase_ == Phase::committing) {
        phase_ = Phase::revealing;
        nextDue_ = now;
      }
      return Event::ignored;
    }
    bool hadCode = !code_.empty();
    auto derived =
        deriveKey(own_, reply->bridgePublicKey, own_.publicKey(), reply->bridgePublicKey);
    if (!derived) return Event::ignored;  // not a usable P-256 point
    key_ = std::move(*derived);
    bridgeKey_ = reply->bridgePublicKey;
    code_ = confirmationCode(own_.publicKey(), bridgeKey_);
    phase_ = Phase::revealing;
    nextDue_ = now;
    return hadCode ? Event::codeChanged : Event::codeReady;
  }

  if (phase_ == Phase::revealing && datagram.size() == frame::signedPongLength &&
      datagram[0] == frame::magic && datagram[1] == frame::pongSigned) {
    auto pong = parseSignedReply(datagram);
    if (!pong || pong->echo != echo_ || pong->keyId != keyId(key_) ||
        !constantTimeEqual(replyTag(key_, datagram.first(22)), datagram.last(8))) {
      return Event::ignored;
    }
    pongCounter_ = pong->counter;
    phase_ = Phase::paired;
    return Event::paired;
  }
  return Event::ignored;
}

std::optional<std::string> PairingClient::approvedKey() const {
  if (phase_ != Phase::paired) return std::nullopt;
  return key_;
}

}  // namespace kavren::phone
