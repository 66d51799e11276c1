// The approval desk alone: the reply limiter's spacing per host and its budgets over all
// hosts, and the pruning of its timed tables at their boundaries. The requests it keeps are
// tested through the engine, which keeps their bounds.
#include "trust/approval_desk.h"

#include <gtest/gtest.h>

#include "trust/trust_engine.h"

namespace kavren::testing {
namespace {

TEST(ApprovalDesk, RepliesToOneHostAreSpacedByAtLeastFourTenthsOfASecond) {
  ApprovalDesk desk;
  Instant now{std::chrono::seconds{1000}};
  const double interval = TrustEngine::waitReplyInterval;
  EXPECT_TRUE(desk.mayReply("a", now, interval));
  EXPECT_TRUE(desk.mayReply("b", now, interval));
  now = now + 0.399;
  EXPECT_FALSE(desk.mayReply("a", now, interval));
  now = now + 0.001;
  EXPECT_TRUE(desk.mayReply("a", now, interval));
}

TEST(ApprovalDesk, RepliesToStrangersKeepAPerHostAndAnOverallBudget) {
  // Steps in order: after `advance` seconds, `count` distinct hosts (or `host` itself) ask.
  struct Step {
    const char* what;
    double advance;
    std::string host;  // empty: `count` fresh hosts
    int count;
    int answered;
  };
  const int burst = static_cast<int>(ApprovalDesk::replyBurst);
  const double refill = 1 / ApprovalDesk::maxRepliesPerSecond;
  const std::vector<Step> steps = {
      {"forged hosts spend the budget", 0, "", burst + 10, burst},
      {"one more host while it is spent", 0, "", 1, 0},
      {"a waiting request's host while it is spent", 0, "asker", 1, 0},
      {"that host again within 0.4 s", 0, "asker", 1, 0},
      {"the budget refills at its rate", 2.5 * refill, "", 5, 2},
      {"never above the burst after a pause", 60, "", burst + 5, burst},
  };
  ApprovalDesk desk;
  Instant now{std::chrono::seconds{1000}};
  const double interval = TrustEngine::waitReplyInterval;
  int fresh = 0;
  for (const Step& step : steps) {
    now = now + step.advance;
    if (step.host == "asker" && !desk.waitingFrom("asker")) {
      // That phone's request waits: it lasts until its time whatever it is sent, so its host
      // draws no replies beyond the budget.
      desk.openRequest("Phone", "asker", now, TrustEngine::approvalTimeout, false);
    }
    int answered = 0;
    for (int i = 0; i < step.count; ++i) {
      const std::string host = step.host.empty() ? "10.0.0." + std::to_string(++fresh) : step.host;
      answered += desk.mayReply(host, now, interval);
    }
    EXPECT_EQ(answered, step.answered) << step.what;
  }
}

// Hosts repeating reveals, however many, never spend the replies to commits (a new phone's
// first step), nor forged pings those of either.
TEST(ApprovalDesk, EachKindOfReplySpendsItsOwnBudget) {
  using Budget = ApprovalDesk::Budget;
  ApprovalDesk desk;
  const Instant now{std::chrono::seconds{1000}};
  const double interval = TrustEngine::waitReplyInterval;
  int fresh = 0;
  auto spend = [&](Budget budget) {
    int answered = 0;
    for (int i = 0; i < 2 * ApprovalDesk::replyBurst; ++i)
      answered += desk.mayReply("10.0.0." + std::to_string(++fresh), now, interval, budget);
    return answered;
  };
  EXPECT_EQ(spend(Budget::reveals), ApprovalDesk::replyBurst);
  EXPECT_TRUE(desk.mayReply("phone", now, interval, Budget::pairing));
  EXPECT_EQ(spend(Budget::pings), ApprovalDesk::replyBurst);
  EXPECT_TRUE(desk.canReply("other phone", now, interval, Budget::pairing));
  EXPECT_FALSE(desk.canReply("other phone", now, interval, Budget::reveals));
}

TEST(ApprovalDesk, PruningEndsDenialsHandOffsAndReplyRecordsAtTheirBoundary) {
  const Instant now{std::chrono::seconds{100000}};
  ApprovalDesk desk;
  desk.deny("past", now + -1.0);
  desk.deny("now", now);
  desk.deny("future", now + 0.001);
  desk.handOff("past", "k", now + -1.0);
  desk.handOff("now", "k", now);
  desk.handOff("future", "k", now + 0.001);
  ASSERT_TRUE(desk.mayReply("9.999 s", now + -9.999, TrustEngine::waitReplyInterval));
  ASSERT_TRUE(desk.mayReply("10 s", now + -10.0, TrustEngine::waitReplyInterval));
  desk.prune(now, TrustEngine::waitReplyKeepSeconds);
  // What is left answers at the boundary itself (denials and hand-offs end at their time).
  EXPECT_TRUE(desk.denied("future", now));
  EXPECT_FALSE(desk.denied("now", now));
  EXPECT_NE(desk.handedOffKey("future", now), nullptr);
  EXPECT_EQ(desk.handedOffKey("now", now), nullptr);
  EXPECT_TRUE(desk.answeredWithin("9.999 s", now, 10));
  EXPECT_FALSE(desk.mayReply("9.999 s", now + 0.3, TrustEngine::waitReplyInterval) &&
               desk.answeredWithin("10 s", now, 11))
      << "the 10 s entry is gone";
  EXPECT_TRUE(desk.holdsTimedEntries());
  desk.prune(now + 20, TrustEngine::waitReplyKeepSeconds);
  EXPECT_FALSE(desk.holdsTimedEntries());
}

}  // namespace
}  // namespace kavren::testing
