// The phone's side of v3 pairing, as a state machine without I/O: it says which frame is due
// at a given time and reads the bridge's answers. Commit (0x24) until a pair reply (0x04)
// echoes our commit; then derive the key and the four-digit code and reveal (0x26) every
// resend interval until a signed pong (0x25) verifies with the derived key, which is the
// bridge's word that the user approved. Times are plain seconds on any monotonic scale, so
// tests drive it without sleeping.
// It never hands out the derived key before a verified pong, and never prints anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "phone_crypto.h"
#include "phone_protocol.h"

namespace kavren::phone {

class PairingClient {
 public:
  static constexpr double resendInterval = 0.5;

  enum class Phase { committing, revealing, paired };
  enum class Event {
    ignored,      // not for us, or nothing new (a repeated pair reply, a stray frame)
    waited,       // the bridge said wait; we go on (and commit again if we were revealing)
    codeReady,    // first pair reply: code() and the reveal are ready
    codeChanged,  // the bridge started a new session with another key: a new code
    paired,       // a signed pong verified with the derived key
  };

  PairingClient(EcKeyPair own, const Echo& echo, std::string name);

  // The frame to send at `now`, when one is due; a frame is due at once after a phase change
  // and then every resendInterval.
  std::optional<Bytes> due(double now);
  double nextDueAt() const { return nextDue_; }

  Event receive(ByteView datagram, double now);

  Phase phase() const { return phase_; }
  // Empty until the first pair reply.
  const std::string& code() const { return code_; }
  // The derived key, only once the bridge has confirmed it with a signed pong.
  std::optional<std::string> approvedKey() const;
  // The bridge's reply counter in that pong.
  std::optional<std::uint64_t> pongCounter() const { return pongCounter_; }

 private:
  void startRevealing(const PairReply& reply, double now);

  EcKeyPair own_;
  Echo echo_;
  std::string name_;
  Commit commit_;
  Phase phase_ = Phase::committing;
  double nextDue_ = 0;
  Bytes bridgeKey_;
  std::string key_;
  std::string code_;
  std::optional<std::uint64_t> pongCounter_;
};

}  // namespace kavren::phone
