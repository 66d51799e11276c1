// The Wi-Fi trust side as a protocol core: what happened and the current time go in, what to
// do comes out as effects (trust/effects.h). No queues, no clocks, no sockets, no shared
// ownership: one thread calls it (the Wi-Fi layer calls it on wifiQueue), and the fuzzer and
// the tests call it directly with bytes and times.
//
// Durations are measured on monotonic Instants (whole nanoseconds, so "exactly 3.0 s counts as
// silent" holds exactly); the wall clock is read only to seed the reply counter at start.
//
// Time rules that run without a datagram (a silent phone, idle admissions, expiring denials,
// hand-offs and sessions, counter saves) run on a one-second grid from start(), as a watchdog
// would; the grid only matters while something can expire, and nextDeadline() names the first
// tick at which something actually falls due (none while idle), so the caller wakes neither an
// idle process nor one whose phone keeps pinging. Every entry point first catches up with
// every tick up to its `now`, in order, so a tick nobody woke for still happens on time.
//
// Never log a key text, never admit a connection for a key that signs, never send anything to a
// host that is locked out, never change state for a frame before its checks have passed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "link/bytes.h"
#include "link/phone_datagram.h"
#include "support/time.h"
#include "trust/active_phone.h"
#include "trust/approval_desk.h"
#include "trust/effects.h"
#include "trust/key_store.h"
#include "trust/legacy_admissions.h"
#include "trust/pairing_sessions.h"

namespace kavren {

class TrustEngine {
 public:
  // ---- Time rules and limits ------------------------------------------------------------------
  static constexpr double aliveSeconds = 3;
  static constexpr double refusedLogInterval = 10;
  static constexpr double rejectLogInterval = 10;
  static constexpr double legacyIdleSeconds = 30;
  static constexpr double sessionIdleSeconds = 180;
  static constexpr double waitReplyInterval = 0.4;
  static constexpr double waitReplyKeepSeconds = 10;
  static constexpr double unservedGraceSeconds = 0.2;
  static constexpr double repeatDelaySeconds = 0.008;
  static constexpr double handoffSeconds = 60;
  static constexpr double approvalTimeout = 120;
  static constexpr double denialSeconds = 60;
  static constexpr double approvalValiditySeconds = 60;
  // After its request ended unanswered, a host raises no new one for this long.
  static constexpr double coolDownSeconds = 30;
  static constexpr double stillAskingSeconds = 5;
  static constexpr double counterSaveInterval = 2;
  static constexpr double tickSeconds = 1;
  static constexpr std::size_t maxLegacyConnections = 64;
  static constexpr std::size_t maxPairSessions = 32;
  // New pairing sessions per second from all addresses together: each costs a key pair, and a
  // flood of forged commits must not hold up the Wi-Fi queue that carries the DJ's MIDI.
  static constexpr std::size_t maxNewSessionsPerSecond = 8;

  // What the stores held at start; any of them may be missing or damaged.
  struct Stored {
    std::optional<nlohmann::json> phones;
    std::optional<nlohmann::json> phonesV2;
    std::optional<nlohmann::json> replyCounter;
    // The counter file's floors by key id; each raises the stored window of its key.
    std::map<std::uint32_t, std::uint64_t> counterFloors;
  };

  // `firstSeq`: the sequence number before the first MIDI frame to the phone (drawn at random
  // by the caller).
  explicit TrustEngine(std::uint16_t firstSeq = 0) : active_(firstSeq) {}

  // ---- Settings the shell chooses ---------------------------------------------------------------
  void setVerbose(bool verbose) { verbose_ = verbose; }
  // Whether anyone can be asked; without it no request is opened.
  void setCanAsk(bool canAsk) { canAsk_ = canAsk; }

  // ---- Entry points ---------------------------------------------------------------------------
  // Loads the keys; the time grid starts here.
  void start(const Stored& stored, Time wallNow, Instant now, Effects& out);
  void onDatagram(ConnectionId connection, const Endpoint& from, ByteView bytes, Instant now,
                  Effects& out);
  // The connection failed or was cancelled.
  void onConnectionClosed(ConnectionId connection, Instant now, Effects& out);
  void onTick(Instant now, Effects& out);
  // The user's answer to request `id`; answers to anything but a waiting request are ignored.
  void onAnswer(std::int64_t id, ApprovalAnswer answer, Instant now, Effects& out);
  void onAnswer(std::int64_t id, bool allow, Instant now, Effects& out) {
    onAnswer(id, allow ? ApprovalAnswer::allow : ApprovalAnswer::deny, now, out);
  }
  // MIDI from Mixxx; `bluetooth` says whether the Bluetooth phone got it too (for the log).
  void onMixxx(ByteView midi, bool bluetooth, Instant now, Effects& out);
  // Writes what changed (reply counter, key states).
  void save(Instant now, Effects& out);
  // Forgets every approved phone; the active phone keeps its connection.
  void forget(Instant now, Effects& out);
  // Forgets the phones approved under `name`; false when none is. As above, a connected phone
  // keeps its connection.
  bool forget(const std::string& name, Instant now, Effects& out);

  // ---- Questions the applying layer asks ----------------------------------------------------
  // When onTick next has something to do: the first tick of the grid at which something falls
  // due, or the end of a waiting request; none while nothing can expire. Inputs before then may
  // move it either way, so the caller asks again after each entry point.
  std::optional<Instant> nextDeadline() const;
  // Active or admitted: a connection the 0.2 s notice must leave alone.
  bool keeps(ConnectionId connection) const;
  // Whether a datagram from an endpoint that has no connection yet would make onDatagram do
  // anything at all: answer, change state or log. When it would not, dropping it is the same
  // to everyone, and the sender costs no connection, timer or engine call: a flood from forged
  // addresses (which cannot prove a key, and are held to the reply, request and pairing
  // budgets below) then costs about what reading it does. Errs on the side of yes.
  bool heeds(const Endpoint& from, ByteView bytes, Instant now) const;
  bool isActive(ConnectionId connection) const { return active_.is(connection); }
  // The active phone's last accepted datagram is under 3 s old.
  bool alive(Instant now) const { return active_.alive(now, aliveSeconds); }

  // ---- Read-only views (tests, fuzzer, status) -----------------------------------------------
  const KeyStore& keys() const { return keys_; }
  const ApprovalDesk& desk() const { return desk_; }
  const PairingSessions& sessions() const { return sessions_; }
  const ActivePhone& activePhone() const { return active_; }
  const LegacyAdmissions& admissions() const { return admissions_; }

  // Tests only: an approved phone whose key id is `id` whatever its key text, for the one rule
  // no test could otherwise reach (two keys sharing an id).
  void TEST_approveWithId(const std::string& key, const std::string& name, std::uint32_t id) {
    keys_.TEST_approveWithId(key, name, id);
  }

  // Aborts with a message when an owner's invariant does not hold (debug builds run it after
  // every entry point; the fuzzer after every input).
  void checkInvariants() const;

 private:
  void advanceTo(Instant now, Effects& out);
  bool needsTicks() const;
  std::optional<Instant> firstDue() const;
  void skipIdleTicks(Instant now);
  void watchdog(Instant now, Effects& out);
  void endRequest(Instant now, Effects& out);
  void withdraw(std::int64_t id, const std::string& why, Effects& out);
  void finish(Effects& out) const;

  void handleLegacy(const PhoneDatagram& datagram, ConnectionId connection, const Endpoint& from,
                    Instant now, Effects& out);
  void handleSigned(const SignedFrame& frame, ConnectionId connection, const Endpoint& from,
                    Instant now, Effects& out);
  void handleCommit(const PairCommit& commit, ConnectionId connection, const Endpoint& from,
                    Instant now, Effects& out);
  void handleReveal(const PairReveal& reveal, ConnectionId connection, const Endpoint& from,
                    Instant now, Effects& out);

  bool takeOver(ConnectionId connection, const Endpoint& from, PhoneAuth auth, Instant now,
                Effects& out);
  bool lockedOut(const Endpoint& from, const std::string& host, Instant now, Effects& out);
  void admit(ConnectionId connection, const std::string& key, Instant now, Effects& out);
  std::optional<std::string> pairingPing(ByteView name, ConnectionId connection,
                                         const Endpoint& from, Instant now, Effects& out);
  std::optional<std::int64_t> startRequest(const std::string& name, const std::string& host,
                                           const std::optional<std::string>& code, Instant now,
                                           Effects& out);
  void endSession(const std::string& host, Effects& out);
  void sendWaitIfDue(ConnectionId connection, const std::string& host, Instant now, Effects& out,
                     ApprovalDesk::Budget budget = ApprovalDesk::Budget::pings);
  void sendPairReply(ConnectionId connection, const std::string& host, const PairSession& session,
                     Instant now, Effects& out,
                     ApprovalDesk::Budget budget = ApprovalDesk::Budget::pairing);
  void servePing(ConnectionId connection, ByteView echo, ByteView name,
                 std::optional<std::string_view> pongKey, std::optional<ReplyKey> replyKey,
                 Effects& out);
  void serveMidi(std::uint16_t seq, ByteView midi, Effects& out);
  void logRejected(std::string line, Instant now, Effects& out);
  std::optional<std::uint64_t> nextReplyCounter(Effects& out);
  bool mayStartSession(Instant now);
  bool sessionBudgetLeft(Instant now) const;
  bool heedsPairingPing(const std::string& host, Instant now) const;
  bool lockedOutQuietly(const std::string& host, Instant now) const;

  KeyStore keys_;
  ApprovalDesk desk_;
  PairingSessions sessions_;
  ActivePhone active_;
  LegacyAdmissions admissions_;

  bool started_ = false;
  Instant nextTick_{};
  Instant lastRejectLog_{std::chrono::nanoseconds{-(std::int64_t{1} << 62)}};
  Instant sessionWindow_{std::chrono::nanoseconds{-(std::int64_t{1} << 62)}};
  std::size_t sessionsInWindow_ = 0;
  bool replyCounterSpentLogged_ = false;
  bool verbose_ = false;
  bool canAsk_ = true;
};

// The host by which per-phone maps are keyed: the endpoint's address or, failing that, its text.
std::string hostKey(const Endpoint& endpoint);
// A key text as the bridge makes them: 32 lowercase hex characters.
bool isKeyText(std::string_view text);

}  // namespace kavren
