// The pairing sessions alone: which sessions pruning ends at each boundary.
#include "trust/pairing_sessions.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "trust/trust_engine.h"

namespace kavren::testing {
namespace {

// Builds one host per pruning rule and checks which survive one `prune` call.
TEST(PairingSessions, PruningEndsExpiredApprovalsAndIdleSessionsButNeverOneThatAsks) {
  const Instant now{std::chrono::seconds{100000}};
  auto session = [](Instant lastSeen) {
    auto key = PrivateKey::generate();
    EXPECT_TRUE(key.has_value());
    return PairSession({}, std::move(*key), lastSeen);
  };
  PairingSessions sessions;
  // Quiet for 500 s, yet it stays, because an approval is timed only by `approvedUntil`.
  sessions.start("approved, valid", session(now + -500.0), 32);
  sessions.find("approved, valid")->reveal("k1", "0001", "");
  sessions.approve("approved, valid", now + 1.0);
  sessions.start("approved, expired", session(now), 32);
  sessions.find("approved, expired")->reveal("k2", "0002", "");
  // Approved until exactly `now`, so `prune`'s `<=` ends it.
  sessions.approve("approved, expired", now);
  // Quiet for 10000 s, but it sits in `asking_`, which `prune` never walks.
  sessions.start("asking", session(now + -10000.0), 32);
  sessions.find("asking")->reveal("k3", "0003", "");
  sessions.ask("asking", 3);
  // The test expects 179.999 s to stay and 180 s to go: a session ends at the idle limit, not
  // after it.
  sessions.start("idle 179.999 s", session(now + -179.999), 32);
  sessions.start("idle 180 s", session(now + -180.0), 32);
  sessions.prune(now, TrustEngine::sessionIdleSeconds);
  std::set<std::string> left;
  for (const std::string host :
       {"approved, valid", "approved, expired", "asking", "idle 179.999 s", "idle 180 s"})
    if (sessions.contains(host)) left.insert(host);
  EXPECT_EQ(left, (std::set<std::string>{"approved, valid", "asking", "idle 179.999 s"}));
}

}  // namespace
}  // namespace kavren::testing
