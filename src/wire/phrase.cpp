/*
 * Replaces each %1 to %9 in a pattern with the matching value, and copies every other character as
 * it stands.
 */
#include "wire/phrase.h"

namespace kavren {

std::string Phrase::fill(std::string_view pattern, const std::vector<std::string>& values) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
      const auto index = static_cast<std::size_t>(pattern[i + 1] - '1');
      // A marker with no value, such as %3 when two values are given, stays in the text as
      // written.
      if (index < values.size()) {
        out += values[index];
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace kavren
