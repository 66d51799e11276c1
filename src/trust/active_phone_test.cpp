// The active phone alone: liveness to the nanosecond, takeover and lockout with their
// rate-limited lines, the same host on a new port, and the sequence ring.
#include "trust/active_phone.h"

#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_network.h"
#include "trust/trust_engine.h"

namespace kavren::testing {
namespace {

// kPhoneA and kPhoneANewPort share a host and differ only in port, so takeOver treats them as the
// same phone; kPhoneB is another host.
const Endpoint kPhoneA = ipv4("192.168.1.20", 53012);
const Endpoint kPhoneANewPort = ipv4("192.168.1.20", 53013);
const Endpoint kPhoneB = ipv4("192.168.1.30", 50000);
const std::string kKey = "0123456789abcdef0123456789abcdef";

// The active phone alone, with its time and effects.
struct Phone {
  // Starting at 5000 s puts now far from lastRefusedLog_'s initial value, so the first refusal is
  // always logged.
  ActivePhone phone{0};
  Instant now{std::chrono::seconds{5000}};
  Effects out;
  ConnectionId next = 1;

  bool take(ConnectionId id, const Endpoint& at) {
    return phone.takeOver(id, at, PhoneAuth{kKey, false, false}, now, TrustEngine::aliveSeconds,
                          TrustEngine::refusedLogInterval, out);
  }
  bool locked(const Endpoint& at) {
    return phone.lockedOut(at, *at.host, now, TrustEngine::aliveSeconds,
                           TrustEngine::refusedLogInterval, out);
  }
  void advance(double seconds) { now = now + seconds; }
  // Counts log lines equal to `line` exactly, so a line differing in endpoint or wording is not
  // counted.
  int count(const std::string& line) const {
    int n = 0;
    for (const auto& e : out)
      if (auto* l = std::get_if<effect::Log>(&e)) n += l->line == line;
    return n;
  }
  bool cancelled(ConnectionId id) const {
    for (const auto& e : out)
      if (auto* c = std::get_if<effect::Cancel>(&e); c && c->connection == id) return true;
    return false;
  }
  // The most recent log line, or an empty string when none was logged.
  std::string lastLine() const {
    for (auto it = out.rbegin(); it != out.rend(); ++it)
      if (auto* l = std::get_if<effect::Log>(&*it)) return l->line;
    return "";
  }
};

TEST(ActivePhone, ExactlyThreeSecondsOfSilenceCountsAsSilent) {
  struct Case {
    double age;
    bool alive;
  };
  // 2.999999999 s is one nanosecond under the limit; each case builds a fresh Phone, so one case's
  // takeover cannot affect the next.
  for (const Case c : {Case{2.999999999, true}, Case{3.0, false}, Case{3.000000001, false}}) {
    Phone p;
    ASSERT_TRUE(p.take(1, kPhoneA));
    p.advance(c.age);
    EXPECT_EQ(p.phone.alive(p.now, TrustEngine::aliveSeconds), c.alive) << c.age;
    EXPECT_EQ(p.locked(kPhoneB), c.alive) << c.age;
    // B takes over exactly when A is no longer alive, the opposite of the lockout result.
    EXPECT_EQ(p.take(2, kPhoneB), !c.alive) << c.age;
  }
}

TEST(ActivePhone, AnotherHostTakesOverOnlyAfterSilenceAndIsLoggedOncePer10Seconds) {
  Phone p;
  ASSERT_TRUE(p.take(1, kPhoneA));
  const std::string refused =
      "Wi-Fi: ignored packets from 192.168.1.30:50000 while 192.168.1.20:53012 is connected";
  const std::string waiting =
      "Wi-Fi: ignored 192.168.1.30:50000 while 192.168.1.20:53012 is connected";

  // Phone A pings every second; B keeps trying, on a new connection each time.
  for (int second = 1; second <= 12; ++second) {
    p.advance(1);
    // Re-taking connection 1 refreshes A's last-seen time each second, so A stays alive throughout
    // the loop.
    ASSERT_TRUE(p.take(1, kPhoneA));
    const ConnectionId b = ++p.next;
    EXPECT_FALSE(p.take(b, kPhoneB));
    EXPECT_TRUE(p.cancelled(b));
    EXPECT_TRUE(p.locked(kPhoneB));
  }
  // Seconds 1 and 12 (more than 10 s later); the lockout line shares the same limit.
  EXPECT_EQ(p.count(refused), 2);
  // The waiting line never appears: each second, takeOver's refusal runs first and either logs or
  // leaves lastRefusedLog_ under 10 s old, so lockedOut in the same second finds no log due.
  EXPECT_EQ(p.count(waiting), 0);
  EXPECT_TRUE(p.phone.is(1));

  // A was last seen at second 12, so it is now exactly 3 s silent and already counts as gone.
  p.advance(3);  // A falls silent
  EXPECT_FALSE(p.locked(kPhoneB));
  EXPECT_TRUE(p.take(99, kPhoneB));
  EXPECT_TRUE(p.phone.is(99));
  EXPECT_TRUE(p.cancelled(1));
  EXPECT_EQ(p.lastLine(), "Wi-Fi: phone connected (192.168.1.30:50000)");
}

TEST(ActivePhone, TheSameHostOnANewPortReplacesItsOwnConnectionAtOnce) {
  Phone p;
  ASSERT_TRUE(p.take(1, kPhoneA));
  EXPECT_TRUE(p.phone.firstSight(42));
  EXPECT_FALSE(p.phone.firstSight(42));
  p.advance(0.5);

  // Only half a second after A, so A is alive, yet the same host takes over without waiting.
  EXPECT_TRUE(p.take(2, kPhoneANewPort));
  EXPECT_TRUE(p.phone.is(2));
  EXPECT_TRUE(p.cancelled(1));
  EXPECT_EQ(p.phone.name(), "192.168.1.20:53013");
  EXPECT_EQ(p.lastLine(), "Wi-Fi: phone connected (192.168.1.20:53013)");
  EXPECT_TRUE(p.phone.firstSight(42)) << "a new phone starts with an empty sequence ring";
}

TEST(ActivePhone, TheSequenceRingRemembersTheLast256Numbers) {
  Phone p;
  ASSERT_TRUE(p.take(1, kPhoneA));
  // Fills every slot of the ring, so its cursor wraps back to the slot holding 0.
  for (int seq = 0; seq < 256; ++seq) EXPECT_TRUE(p.phone.firstSight(seq));
  EXPECT_FALSE(p.phone.firstSight(0));
  EXPECT_TRUE(p.phone.firstSight(256));  // pushes 0 out
  // 0 was pushed out, so it counts as new again.
  EXPECT_TRUE(p.phone.firstSight(0));
}

TEST(ActivePhone, DropWithoutAPhoneDoesNothing) {
  Phone p;
  p.phone.drop("Wi-Fi: phone left", p.out);
  // No log, no cancel and no WifiPhone effect are emitted.
  EXPECT_TRUE(p.out.empty());
}

}  // namespace
}  // namespace kavren::testing
