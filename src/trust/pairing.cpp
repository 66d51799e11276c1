// The v3 pairing handshake: a phone commits to its public key, the bridge answers with a fresh
// key pair of its own, the phone reveals its key, both sides derive the phone key and a
// four-digit code, and the user approves. One session per host. Runs on wifiQueue only.
// Never send anything to a host that is locked out, never derive a key from a reveal that
// does not match its commitment, and never log or send a derived key.

#include <algorithm>
#include <array>

#include "bridge/bridge.h"
#include "link/frames.h"
#include "link/link_v2.h"
#include "link/link_v3.h"

namespace kavren {

namespace {

constexpr std::size_t kEchoOffset = 2;
constexpr std::size_t kEchoLength = 8;
constexpr std::size_t kKeyOffset = 10;  // the commit or public key, after 'M', type and t

}  // namespace

void Bridge::handlePairing(ByteView data, const std::shared_ptr<Connection>& connection) {
  const std::string host = hostKey(*connection);
  const Time t = now();
  if (lockedOut(*connection, host)) return;
  const bool denied = [&] {
    auto it = deniedUntil.find(host);
    return it != deniedUntil.end() && it->second > t;
  }();

  if (data[1] == LinkV3::typePairCommit) {
    if (data.size() < LinkV3::commitEnd) return;
    LinkV3::Commit commit{};
    std::copy_n(data.begin() + kKeyOffset, commit.size(), commit.begin());

    auto existing = sessions.find(host);
    if (existing != sessions.end() && existing->second.commit == commit) {
      // A repeated commit is answered again and changes nothing else.
      existing->second.lastSeen = t;
      sendPairReply(*connection, host, existing->second);
      return;
    }
    // A phone whose prompt is open keeps it while it is active; a different commit from the
    // same address only replaces it once the session has been quiet for a while.
    if (existing != sessions.end() && existing->second.requestId &&
        t - existing->second.lastSeen < toNanoseconds(LinkV3::replaceAfter)) {
      if (mayReply(host)) sendWait(*connection);
      return;
    }
    if (denied) {
      if (mayReply(host)) sendWait(*connection);
      return;
    }
    if (existing != sessions.end()) endSession(host, existing->second);

    if (sessions.size() >= maxPairSessions) {
      auto oldest = sessions.end();
      for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (it->second.requestId) continue;
        if (oldest == sessions.end() || it->second.lastSeen < oldest->second.lastSeen) oldest = it;
      }
      if (oldest != sessions.end()) sessions.erase(oldest);
    }

    auto priv = PrivateKey::generate();
    if (!priv) return;  // OpenSSL cannot make keys: nothing sensible to answer
    const PrivateKey::PublicKey linkPub = priv->publicKey();
    auto stored = sessions.insert_or_assign(host, PairSession{.commit = commit,
                                                              .priv = std::move(*priv),
                                                              .linkPub = linkPub,
                                                              .key = std::nullopt,
                                                              .code = std::nullopt,
                                                              .name = "",
                                                              .requestId = std::nullopt,
                                                              .approvedUntil = std::nullopt,
                                                              .lastSeen = t});
    sendPairReply(*connection, host, stored.first->second);
    return;
  }

  // Pair reveal.
  if (data.size() < LinkV3::revealEnd) return;
  const ByteView phonePub = data.subspan(kKeyOffset, LinkV3::publicKeyLength);
  auto found = sessions.find(host);
  if (found == sessions.end()) {
    if (mayReply(host)) sendWait(*connection);
    return;
  }
  PairSession& session = found->second;
  if (!LinkV2::equal(LinkV3::commitment(phonePub), session.commit)) {
    if (mayReply(host)) sendWait(*connection);
    return;
  }
  session.lastSeen = t;
  if (!session.key) {
    auto key = LinkV3::deriveKey(session.priv, phonePub, phonePub, session.linkPub);
    if (!key) {
      // Not a usable P-256 point: the phone has to start over with a new commit.
      sessions.erase(found);
      return;
    }
    session.key = std::move(key);
    session.code = LinkV3::code(phonePub, session.linkPub);
    session.name = cleanName(data.subspan(LinkV3::revealEnd));
  }

  if (!session.approvedUntil) {
    sendPairReply(*connection, host, session);
    if (session.requestId) return;  // its prompt is open; the reply just sent keeps it open
    if (denied) return;
    if (auto id = startRequest(session.name.empty() ? host : session.name, host, session.code))
      session.requestId = id;
    return;
  }

  if (*session.approvedUntil > t && phones.contains(*session.key)) {
    std::array<std::uint8_t, 2 + kEchoLength> head{kFrameMagic, LinkV3::typePongSigned};
    std::copy_n(data.begin() + kEchoOffset, kEchoLength, head.begin() + 2);
    ++replyCounter;
    connection->send(LinkV3::signedReply(*session.key, head, replyCounter, {}));
  }
}

void Bridge::endSession(const std::string& host, const PairSession& session) {
  // `session` may be the stored record itself: read what is needed before removing it.
  const std::optional<std::int64_t> requestId = session.requestId;
  sessions.erase(host);
  if (!requestId || !pendingApproval || pendingApproval->id != *requestId) return;
  pendingApproval.reset();
  log("Wi-Fi: the request from " + host + " was replaced by a new pairing from that address");
  if (auto withdraw = withdrawApproval)
    mainQueue.async([withdraw = std::move(withdraw), id = *requestId] { withdraw(id); });
}

void Bridge::sendPairReply(Connection& connection, const std::string& host,
                           const PairSession& session) {
  if (mayReply(host)) connection.send(LinkV3::pairReply(session.commit, session.linkPub));
}

}  // namespace kavren
