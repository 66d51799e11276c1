/*
 * Checks the known-answer self-test from both directions: the built-in answers must pass, and a
 * one-bit change to any input must make it fail. bothHalvesPass runs both halves' selfTestWith on
 * one answer set. The mutation test copies the built-in set once per byte, flips a bit and expects
 * the pair to fail.
 */
#include "link/selftest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "link/link_v2.h"
#include "link/link_v3.h"

namespace kavren {
namespace {

// Short-circuits the same way runSelfTest does: LinkV3 runs only when LinkV2 passed, so a failure
// in either half gives false.
bool bothHalvesPass(const KnownAnswers& answers) {
  return LinkV2::selfTestWith(answers) && LinkV3::selfTestWith(answers);
}

TEST(SelfTest, BuiltInKnownAnswersPass) {
  EXPECT_TRUE(LinkV2::selfTest());
  EXPECT_TRUE(LinkV3::selfTest());
  EXPECT_TRUE(runSelfTest());
}

// A self-test that still passes with a changed input checks less than it claims. Every byte of
// every frame input, the base counter and both private scalars is flipped in turn.
TEST(SelfTest, FailsWhenAnyInputByteChanges) {
  const KnownAnswers& original = builtInKnownAnswers();
  ASSERT_TRUE(bothHalvesPass(original));
  struct Field {
    const char* name;
    std::function<std::size_t(const KnownAnswers&)> size;
    std::function<void(KnownAnswers&, std::size_t)> flip;
  };
  // Turns a member pointer into a size getter and a flipper of the lowest bit of byte i; textField
  // differs only in the member type.
  auto bytesField = [](const char* name, Bytes KnownAnswers::* field) {
    return Field{name, [=](const KnownAnswers& a) { return (a.*field).size(); },
                 [=](KnownAnswers& a, std::size_t i) { (a.*field)[i] ^= 0x01; }};
  };
  auto textField = [](const char* name, std::string KnownAnswers::* field) {
    return Field{name, [=](const KnownAnswers& a) { return (a.*field).size(); },
                 [=](KnownAnswers& a, std::size_t i) { (a.*field)[i] ^= 0x01; }};
  };
  // The counter is a plain integer, so its entry reports 8 bytes and flips the lowest bit of byte
  // i with a shift: i = 2 toggles bit 16.
  const Field fields[] = {
      textField("key", &KnownAnswers::key),
      bytesField("echo", &KnownAnswers::echo),
      bytesField("seq", &KnownAnswers::seq),
      bytesField("midi", &KnownAnswers::midi),
      textField("name", &KnownAnswers::name),
      Field{"counter", [](const KnownAnswers&) { return std::size_t{8}; },
            [](KnownAnswers& a, std::size_t i) { a.counter ^= std::uint64_t{1} << (8 * i); }},
      bytesField("phoneScalar", &KnownAnswers::phoneScalar),
      bytesField("bridgeScalar", &KnownAnswers::bridgeScalar),
  };
  for (const Field& field : fields) {
    for (std::size_t i = 0; i < field.size(original); ++i) {
      // A fresh copy for each flip, so exactly one bit differs from the passing set and a failed
      // expectation names that field and byte.
      KnownAnswers changed = original;
      field.flip(changed, i);
      EXPECT_FALSE(bothHalvesPass(changed)) << field.name << " byte " << i;
    }
  }
}

}  // namespace
}  // namespace kavren
