#include "support/printable.h"

#include <cstdint>

namespace kavren {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the start of `text`; 0 when it is malformed,
// -1 when it may be whole once more bytes come.
int sequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t first = byte(0);
  int length = 0;
  std::uint8_t low = 0x80, high = 0xBF;
  if (first < 0x80) return 1;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;  // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= text.size()) return -1;
    const std::uint8_t next = byte(static_cast<std::size_t>(i));
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

// Appends `text` made safe; returns how many bytes at its end wait for more (a cut character,
// only when `more` may follow).
std::size_t clean(std::string_view text, bool keepNewlines, bool more, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c < 0x80) {
      if (c == '\t') {
        out.push_back(' ');
      } else if (c == '\n' && keepNewlines) {
        out.push_back('\n');
      } else if (c < 0x20 || c == 0x7F) {
        out.append(kReplacement);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const int length = sequenceLength(text.substr(i));
    if (length < 0 && more) return text.size() - i;
    if (length <= 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // U+0080..U+009F, the C1 controls (CSI among them), are written as C2 80..C2 9F.
    if (c == 0xC2 && static_cast<std::uint8_t>(text[i + 1]) < 0xA0) {
      out.append(kReplacement);
    } else {
      out.append(text.substr(i, static_cast<std::size_t>(length)));
    }
    i += static_cast<std::size_t>(length);
  }
  return 0;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  clean(text, /*keepNewlines=*/false, /*more=*/false, out);
  return out;
}

std::string PrintableStream::feed(std::string_view piece) {
  pending_.append(piece);
  std::string out;
  out.reserve(pending_.size());
  const std::size_t held = clean(pending_, /*keepNewlines=*/true, /*more=*/true, out);
  pending_.erase(0, pending_.size() - held);
  return out;
}

}  // namespace kavren
