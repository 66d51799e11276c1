// Cleaning the name a phone announces: whole visible characters within 40 bytes, whatever
// bytes arrive.
#include "trust/phone_name.h"

#include <string>

#include <gtest/gtest.h>

namespace kavren::testing {
namespace {

// A view over the string's own bytes, with no copy; each case's `in` outlives the call that reads
// it.
ByteView bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(CleanName, KeepsWholeVisibleCharactersWithinFortyBytes) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // Three UTF-8 bytes: one for `e`, two for the combining accent.
  const std::string e_acute = "e\u0301";  // two code points, one character
  std::string thirteenAccents, fourteenAccents;
  // Thirteen clusters are 39 bytes; a fourteenth makes 42, so the whole cluster is dropped rather
  // than keeping its 1-byte `e`, which would fit.
  for (int i = 0; i < 13; ++i) thirteenAccents += e_acute;
  fourteenAccents = thirteenAccents + e_acute;
  // Worked cases: 38 letters plus a 3-byte euro sign is 41 bytes, so the name stops there and the
  // 1-byte `b` is lost. `\xc0` is no valid lead and `\xaf` is a stray continuation byte, so each
  // becomes U+FFFD. `\xed` allows a second byte only up to `\x9f`, so `\xed`, `\xa0` and `\x80`
  // each become U+FFFD.
  const Case cases[] = {
      {"45 letters", std::string(45, 'a'), std::string(40, 'a')},
      {"a 2-byte letter that does not fit", std::string(39, 'a') + "\u00e9", std::string(39, 'a')},
      {"stops at the first that does not fit", std::string(38, 'a') + "\u20ac" + "b",
       std::string(38, 'a')},
      {"spaces and a bell", "  Phone\x07  ", "Phone"},
      {"only controls", "\x01\x02\x1b\x7f", ""},
      {"tab inside", "DJ\tMax", "DJMax"},
      {"inner spaces kept, other spaces trimmed", "\u00a0DJ  Max\u3000", "DJ  Max"},
      {"emoji", "DJ \U0001F3A7", "DJ \U0001F3A7"},
      {"emoji joined by a zero-width joiner is a format character",
       "A\U0001F468\u200D\U0001F469\u200D\U0001F467B", "AB"},
      {"flag", "\U0001F1E9\U0001F1EA Booth", "\U0001F1E9\U0001F1EA Booth"},
      {"combining marks stay with their letter", "Cafe\u0301", "Cafe\u0301"},
      {"a combined character is never split", fourteenAccents, thirteenAccents},
      {"right-to-left text", "\u05e9\u05dc\u05d5\u05dd", "\u05e9\u05dc\u05d5\u05dd"},
      {"direction overrides and marks removed", "\u202Eevil\u200F1", "evil1"},
      {"line and paragraph separators", "A\u2028B\u2029C", "ABC"},
      {"private use and unassigned", "A\uE000B\u0378C", "ABC"},
      {"stray byte", "Ab\xff", "Ab\ufffd"},
      {"truncated sequence is one replacement", "Ab\xe2\x82", "Ab\ufffd"},
      {"overlong form", "\xc0\xaf", "\ufffd\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
      {"empty", "", ""},
  };
  // The `what` text labels which case failed.
  for (const Case& c : cases) EXPECT_EQ(cleanPhoneName(bytesOf(c.in)), c.out) << c.what;
}

}  // namespace
}  // namespace kavren::testing
