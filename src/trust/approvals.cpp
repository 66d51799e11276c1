// Approval requests: the one open question to the user about a phone that is not trusted yet,
// the v2 pairing ping that raises it, what the answer installs (a handed-off key, a derived
// key, or a 60-second denial), the withdrawal of a request whose phone stopped asking, and the
// per-host reply limiter. Runs on wifiQueue only. The user interface is reached only
// asynchronously on the main queue, and its answer only asynchronously back on wifiQueue:
// nothing here ever waits for the user. Never log a key text.

#include <algorithm>
#include <array>
#include <cstdint>

#include "bridge/bridge.h"
#include "link/frames.h"
#include "link/link_v2.h"
#include "link/link_v3.h"
#include "link/random.h"

namespace kavren {

namespace {

// 16 random bytes make a key text of 32 hex characters.
constexpr std::size_t kNewKeyBytes = 16;

bool inFuture(const std::map<std::string, Time>& times, const std::string& host, Time now) {
  auto it = times.find(host);
  return it != times.end() && it->second > now;
}

}  // namespace

std::optional<std::string> Bridge::pairingPing(ByteView name,
                                               const std::shared_ptr<Connection>& connection) {
  const std::string host = hostKey(*connection);
  const Time t = now();
  // The hand-off is not consumed: every ping from the approved host gets the key until it
  // expires or the key starts signing, so a lost pong costs the phone nothing.
  if (auto it = handoff.find(host);
      it != handoff.end() && it->second.until > t && phones.contains(it->second.key))
    return it->second.key;
  if (lockedOut(*connection, host)) return std::nullopt;
  if (mayReply(host)) sendWait(*connection);
  if (inFuture(deniedUntil, host, t)) return std::nullopt;
  const std::string cleaned = cleanName(name);
  (void)startRequest(cleaned.empty() ? host : cleaned, host, std::nullopt);
  return std::nullopt;
}

std::optional<std::int64_t> Bridge::startRequest(const std::string& name, const std::string& host,
                                                 const std::optional<std::string>& code) {
  // One request at a time: the other phones keep asking and get their turn later.
  if (pendingApproval) return std::nullopt;
  if (!askApproval) return std::nullopt;
  auto ask = askApproval;
  const std::int64_t id = nextApprovalId++;
  pendingApproval = Pending{id, host, now()};
  log("Wi-Fi: \"" + name + "\" (" + host + ") asks to connect" + (code ? ", code " + *code : "") +
      " — waiting for approval " + approvalWhere);

  ApprovalRequest request{id, name, host, code};
  std::weak_ptr<Bridge> weak = weak_from_this();
  mainQueue.async([weak, ask = std::move(ask), request = std::move(request)] {
    if (weak.expired()) return;
    // The reply may come from any thread and any number of times; it only hands the answer
    // to wifiQueue, where `answer` keeps the first one that matches the open request.
    ApprovalReply reply = [weak, id = request.id, name = request.name,
                           host = request.host](bool allow) {
      auto self = weak.lock();
      if (!self) return;
      self->wifiQueue.async([weak, id, allow, name, host] {
        if (auto bridge = weak.lock()) bridge->answer(id, allow, name, host);
      });
    };
    ask(request, std::move(reply));
  });
  expireApproval(id, approvalTimeout);
  return id;
}

void Bridge::answer(std::int64_t id, bool allow, const std::string& name, const std::string& host) {
  if (!pendingApproval || pendingApproval->id != id) return;
  pendingApproval.reset();
  auto session = std::find_if(sessions.begin(), sessions.end(),
                              [id](const auto& entry) { return entry.second.requestId == id; });
  const bool found = session != sessions.end();

  if (!found && allow) {
    // A v2 phone: a new key, handed to its host's next pings in the clear (the only way a
    // v2 phone can learn it).
    std::string key;
    do {
      std::array<std::uint8_t, kNewKeyBytes> raw{};
      fillRandom(raw);
      key = LinkV3::hex(raw);
    } while (keyById.contains(LinkV2::keyIdNumber(key)));
    phones[key] = name;
    storeApprovedPhones();
    rebuildKeyIds();
    handoff[host] = Handoff{key, now() + handoffSeconds};
    deniedUntil.erase(host);
    log("Wi-Fi: \"" + name + "\" approved; its key goes to the next ping from " + host + " (for " +
        std::to_string(static_cast<long long>(handoffSeconds)) + " s)");
    return;
  }

  if (found && allow && session->second.key) {
    PairSession& pairing = session->second;
    const std::string key = *pairing.key;
    if (phones.contains(key) || !keyById.contains(LinkV2::keyIdNumber(key))) {
      // A v3 phone: the key both sides derived becomes a signing key at once.
      pairing.requestId.reset();
      phones[key] = name;
      storeApprovedPhones();
      rebuildKeyIds();
      keyStates[key] = KeyState{true, true, CounterWindow{}, true};
      saveKeyStates();
      pairing.approvedUntil = now() + approvalValiditySeconds;
      deniedUntil.erase(host);
      log("Wi-Fi: \"" + name + "\" approved (code " + pairing.code.value_or("?") +
          "); key derived on both sides, the next ping from " + host + " gets a signed pong");
      return;
    }
    // Two approved keys must never share an id; the phone's next commit brings a new bridge
    // key pair and so a different key.
    sessions.erase(session);
    log("Wi-Fi: \"" + name + "\" could not be added (key id in use); it will ask again");
    return;
  }

  if (found) sessions.erase(session);
  deniedUntil[host] = now() + denialSeconds;
  log("Wi-Fi: \"" + name + "\" denied (no new prompt for " +
      std::to_string(static_cast<long long>(denialSeconds)) + " s)");
}

void Bridge::expireApproval(std::int64_t id, double afterSeconds) {
  wifiQueue.asyncAfter(afterSeconds, [weak = weak_from_this(), id] {
    auto self = weak.lock();
    if (!self) return;
    Bridge& bridge = *self;
    if (!bridge.pendingApproval || bridge.pendingApproval->id != id) return;
    const std::string host = bridge.pendingApproval->host;
    const Time t = bridge.now();
    // A phone that was answered a moment ago is still asking: keep its prompt.
    if (auto it = bridge.lastWaitReply.find(host);
        it != bridge.lastWaitReply.end() && t - it->second < toNanoseconds(stillAskingSeconds)) {
      bridge.expireApproval(id, recheckSeconds);
      return;
    }
    // Clear the bridge's side first, so that an answer arriving before the prompt closes
    // finds no open request and is ignored.
    bridge.pendingApproval.reset();
    if (auto it = bridge.sessions.find(host);
        it != bridge.sessions.end() && it->second.requestId == id)
      bridge.sessions.erase(it);
    bridge.log("Wi-Fi: the request from " + host + " was withdrawn (that phone stopped asking)");
    if (auto withdraw = bridge.withdrawApproval)
      bridge.mainQueue.async([withdraw = std::move(withdraw), id] { withdraw(id); });
  });
}

bool Bridge::mayReply(const std::string& host) {
  const Time t = now();
  auto it = lastWaitReply.find(host);
  if (it != lastWaitReply.end() && t - it->second < toNanoseconds(waitReplyInterval)) return false;
  lastWaitReply[host] = t;
  return true;
}

void Bridge::sendWait(Connection& connection) {
  static constexpr std::array<std::uint8_t, 2> kWait{kFrameMagic, LinkV3::typeWait};
  connection.send(kWait);
}

}  // namespace kavren
