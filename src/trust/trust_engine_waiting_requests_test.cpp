// Requests that wait side by side, against a host on the same network that pairs blind (it
// commits and reveals with a throwaway key, never reads a datagram, and repeats its reveal)
// from one address or from a new address every fraction of a second. The phone in the user's
// hand is asked all the same, its request carries the code it shows, and answering that request
// approves that phone whatever the others do.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/engine_harness.h"

namespace kavren::testing {
namespace {

using namespace phone;

// A sender that pairs without reading: commit and reveal at once, then the reveal again.
struct BlindPairing {
  EngineHarness& h;
  Endpoint at;
  KeyPair keys;

  void start() {
    h.datagram(at, commitFrame(kEcho, keys.commit()));
    reveal();
  }
  void reveal() { h.datagram(at, revealFrame(kEcho, keys.publicKey(), "Studio Phone")); }
};

const ApprovalRequest* askedFrom(const EngineHarness& h, const std::string& host) {
  for (const auto& request : h.asked)
    if (request.host == host && h.engine.desk().isWaiting(request.id)) return &request;
  return nullptr;
}

bool isSignedPong(const Bytes& datagram) {
  return datagram.size() == 30 && datagram[0] == 0x4D && datagram[1] == kPongSigned;
}

TEST(WaitingRequests, ABlindPairingAndTheRealPhoneWaitSideBySideAndTheRealOneIsApproved) {
  EngineHarness h;
  h.start();
  // The blind host comes first and keeps its request alive every 3 s.
  BlindPairing blind{h, ipv4("192.168.1.66", 40000), KeyPair()};
  blind.start();
  ASSERT_EQ(h.asked.size(), 1u);
  for (int i = 0; i < 3; ++i) {
    h.advance(3);
    blind.reveal();
  }

  // The real phone reads its pair reply, shows its code and reveals every second.
  auto phone = h.phoneAt("192.168.1.20", 53012);
  const KeyPair keys;
  const Bytes linkPub = phone.pairUntilAsked(keys, "Studio Phone");
  ASSERT_EQ(linkPub.size(), 65u);
  const std::string code = confirmationCode(keys.publicKey(), linkPub);
  const ApprovalRequest* mine = askedFrom(h, "192.168.1.20");
  ASSERT_NE(mine, nullptr) << "the real phone is asked although the blind request waits";
  EXPECT_EQ(mine->code, code);
  EXPECT_EQ(mine->name, "Studio Phone") << "the same name: only the code tells them apart";
  const std::int64_t id = mine->id;
  for (int i = 0; i < 20; ++i) {
    h.advance(1);
    phone.send(revealFrame(kEcho, keys.publicKey(), "Studio Phone"));
    if (i % 3 == 0) blind.reveal();
  }
  EXPECT_TRUE(h.withdrawn.empty());
  ASSERT_EQ(h.engine.desk().waiting().size(), 2u);

  // The user reads the code on the phone: that request is the real phone's.
  phone.replies();
  h.answer(id, true);
  const auto key = keys.deriveKey(linkPub);
  ASSERT_TRUE(key);
  EXPECT_TRUE(h.engine.keys().phones().contains(*key));
  h.advance(1);
  phone.send(revealFrame(kEcho, keys.publicKey(), "Studio Phone"));
  auto replies = phone.replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(isSignedPong(replies[0]));

  // The blind request still waits, untouched, and ends at its own time.
  EXPECT_TRUE(h.engine.desk().isWaiting(h.asked[0].id));
  EXPECT_EQ(h.engine.keys().phones().size(), 1u);
}

// The finding's second form: a host adds an address every fraction of a second, each a blind
// pairing that repeats its reveal every 3 s, for longer than a request's timeout. The real
// phone, pairing in the middle of it, is asked and stays asked until the user answers 80 s
// later; nothing grows past its bound; each blind request ends at its time.
TEST(WaitingRequests, AFloodOfBlindRequestsFromNewAddressesNeverPushesTheRealPhoneOut) {
  EngineHarness h;
  h.start();
  const Instant t0 = h.now;
  std::vector<BlindPairing> blind;
  auto phone = h.phoneAt("192.168.9.20", 53012);
  const KeyPair keys;
  Bytes linkPub;
  std::optional<std::int64_t> mine;
  std::size_t mostWaiting = 0, mostIdleSessions = 0;
  // Four new addresses a second, four times the finding's: within the new-session budget, so
  // the phone's commit still finds room (a flood beyond it is the budget's to shed).
  const double step = 1.0 / 4;
  for (int n = 0; secondsBetween(t0, h.now) < 135; ++n) {
    h.advance(step);
    const int i = static_cast<int>(blind.size());
    // IPv6 gives one host as many addresses as it likes.
    const std::string address =
        "fd00::" + std::to_string(i / 1000 + 1) + ":" + std::to_string(i % 1000 + 1);
    blind.push_back(BlindPairing{h, Endpoint{"[" + address + "]:9", address}, KeyPair()});
    blind.back().start();
    // Every blind host repeats its reveal every 3 s (12 steps).
    for (std::size_t k = n % 12; k < blind.size(); k += 12) blind[k].reveal();

    const double t = secondsBetween(t0, h.now);
    if (t >= 30 && linkPub.empty()) {
      linkPub = phone.pairUntilAsked(keys, "Studio Phone");
      ASSERT_EQ(linkPub.size(), 65u);
      const ApprovalRequest* request = askedFrom(h, "192.168.9.20");
      ASSERT_NE(request, nullptr);
      EXPECT_EQ(request->code, confirmationCode(keys.publicKey(), linkPub));
      mine = request->id;
    } else if (mine && n % 4 == 0) {
      phone.send(revealFrame(kEcho, keys.publicKey(), "Studio Phone"));
    }
    if (mine && t >= 110 && h.engine.desk().isWaiting(*mine)) {
      h.answer(*mine, true);
      EXPECT_EQ(h.engine.keys().phones().size(), 1u);
    }
    if (mine && t < 110) {
      ASSERT_TRUE(h.engine.desk().isWaiting(*mine)) << "pushed out at " << t;
    }
    mostWaiting = std::max(mostWaiting, h.engine.desk().waiting().size());
    mostIdleSessions =
        std::max(mostIdleSessions, h.engine.sessions().size() - h.engine.sessions().asking());
    h.clear();
  }
  EXPECT_EQ(h.engine.keys().phones().size(), 1u);
  // Four a second for 120 s wait at once at most, and never more than the desk holds.
  EXPECT_GT(mostWaiting, 400u);
  EXPECT_LE(mostWaiting, 481u);
  EXPECT_LE(mostIdleSessions, TrustEngine::maxPairSessions);
  EXPECT_EQ(h.count("Wi-Fi: the request from fd00::1:1 was withdrawn (no answer in 120 s; no new "
                    "prompt from that address for 30 s)"),
            1);
  for (const auto& line : h.log)
    EXPECT_EQ(line.find("too many phones asking"), std::string::npos) << line;
  // A request ends 120 s after it was asked, each in its turn.
  for (const auto& [id, request] : h.engine.desk().waiting())
    EXPECT_GT(request.asked + TrustEngine::approvalTimeout, h.now);
}

}  // namespace
}  // namespace kavren::testing
