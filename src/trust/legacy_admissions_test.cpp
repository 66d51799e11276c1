// The legacy admissions alone: eviction from a full table, retiring a key, clearing, and
// expiry at its boundary. Every admission that ends, but the one spared, ends with a
// cancellation.
#include "trust/legacy_admissions.h"

#include <gtest/gtest.h>

#include "trust/trust_engine.h"

namespace kavren::testing {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kOtherKey = "fedcba9876543210fedcba9876543210";

TEST(LegacyAdmissions, FullTableEvictsTheLeastRecentlySeenConnectionThatIsNotActive) {
  LegacyAdmissions table;
  Effects out;
  Instant now{std::chrono::seconds{1000}};
  const std::size_t limit = TrustEngine::maxLegacyConnections;
  // The active phone (connection 0) is the oldest of all; it is never the one evicted.
  table.admit(0, kKey, now, limit, ConnectionId{0}, out);
  for (ConnectionId i = 1; i < 64; ++i) {
    now = now + 0.01;
    table.admit(i, kKey, now, limit, ConnectionId{0}, out);
  }
  ASSERT_EQ(table.size(), 64u);

  // Re-admitting a connection already in the table evicts nothing.
  table.admit(5, kKey, now, limit, ConnectionId{0}, out);
  EXPECT_EQ(table.size(), 64u);
  EXPECT_TRUE(out.empty());

  table.admit(64, kKey, now, limit, ConnectionId{0}, out);
  EXPECT_EQ(table.size(), 64u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<effect::Cancel>(out[0]).connection, 1u);
  EXPECT_EQ(table.find(1), nullptr);
  EXPECT_NE(table.find(0), nullptr);
  EXPECT_NE(table.find(64), nullptr);
}

// Other connections admitted for the key (the wire leaves such an admission only until its
// cancellation is reported) are cut; the signing one and the active one are spared.
TEST(LegacyAdmissions, RetiringAKeyCancelsItsOtherAdmissions) {
  LegacyAdmissions table;
  Effects out;
  const Instant now{std::chrono::seconds{1}};
  for (ConnectionId id : {1, 2, 3}) table.admit(id, kKey, now, 64, std::nullopt, out);
  table.admit(4, kOtherKey, now, 64, std::nullopt, out);
  table.retireKey(kKey, {ConnectionId{1}, ConnectionId{2}}, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<effect::Cancel>(out[0]).connection, 3u);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_NE(table.find(4), nullptr);
}

// Forgetting every phone clears the table: all but the active phone's connection are cancelled.
TEST(LegacyAdmissions, ClearingCancelsEveryAdmissionButTheActivePhones) {
  LegacyAdmissions table;
  Effects out;
  table.admit(1, kKey, Instant{}, 64, std::nullopt, out);
  table.admit(2, kOtherKey, Instant{}, 64, std::nullopt, out);
  table.clear(ConnectionId{1}, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<effect::Cancel>(out[0]).connection, 2u);
  EXPECT_TRUE(table.empty());
}

TEST(LegacyAdmissions, AnAdmissionIdleLongerThanThirtySecondsExpiresUnlessItIsTheActivePhones) {
  const Instant now{std::chrono::seconds{100000}};
  Effects out;
  LegacyAdmissions admissions;
  admissions.admit(1, "k", now + -31.0, 64, std::nullopt, out);  // the active phone's
  admissions.admit(2, "k", now + -30.0, 64, std::nullopt, out);
  admissions.admit(3, "k", now + -30.001, 64, std::nullopt, out);
  admissions.expire(now, TrustEngine::legacyIdleSeconds, ConnectionId{1}, out);
  EXPECT_NE(admissions.find(1), nullptr);
  EXPECT_NE(admissions.find(2), nullptr);
  EXPECT_EQ(admissions.find(3), nullptr);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<effect::Cancel>(out[0]).connection, 3u);
}

}  // namespace
}  // namespace kavren::testing
