// A phone's name is outside input that ends up in the log and the menu: `cleanPhoneName` lets
// no control, format (bidirectional overrides included), private-use or unassigned character
// through, and never splits a user-perceived character. This is the only file that includes
// utf8proc.
#include "trust/phone_name.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <utf8proc.h>

namespace kavren {

namespace {

constexpr std::size_t kMaxNameBytes = 40;
constexpr std::int32_t kReplacement = 0xFFFD;

// Decodes UTF-8, replacing each maximal invalid subpart with one U+FFFD, the way the Unicode
// standard recommends (and most platforms' decoders do): a truncated sequence costs one
// replacement, a stray byte one each.
std::vector<std::int32_t> decodeUtf8(ByteView bytes) {
  std::vector<std::int32_t> out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    std::int32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2, cp = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3, cp = lead & 0x07;
      if (lead == 0xF0) low = 0x90;   // no overlong forms
      if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= need && i + k < n; ++k) {
      const std::uint8_t b = bytes[i + k];
      const bool fits = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!fits) break;
      cp = cp << 6 | (b & 0x3F);
    }
    if (k <= need) {
      out.push_back(kReplacement);  // the lead and the continuation bytes that fitted
    } else {
      out.push_back(cp);
    }
    i += k;
  }
  return out;
}

bool isHidden(std::int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

bool isEdgeSpace(std::int32_t cp) {
  return cp == '\t' || utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS;
}

std::size_t encodedLength(std::int32_t cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

}  // namespace

std::string cleanPhoneName(ByteView bytes) {
  const std::vector<std::int32_t> text = decodeUtf8(bytes);

  // Walk extended grapheme clusters; keep whole clusters only.
  std::vector<std::int32_t> kept;
  std::size_t keptBytes = 0;
  std::size_t start = 0;
  std::int32_t breakState = 0;
  while (start < text.size()) {
    std::size_t end = start + 1;
    while (end < text.size() &&
           !utf8proc_grapheme_break_stateful(text[end - 1], text[end], &breakState))
      ++end;
    breakState = 0;  // safe to reset after a break

    bool hidden = false;
    std::size_t clusterBytes = 0;
    for (std::size_t k = start; k < end; ++k) {
      hidden = hidden || isHidden(text[k]);
      clusterBytes += encodedLength(text[k]);
    }
    if (!hidden) {
      // The first cluster that does not fit ends the name, even if a shorter one follows.
      if (keptBytes + clusterBytes > kMaxNameBytes) break;
      kept.insert(kept.end(), text.begin() + static_cast<std::ptrdiff_t>(start),
                  text.begin() + static_cast<std::ptrdiff_t>(end));
      keptBytes += clusterBytes;
    }
    start = end;
  }

  std::size_t first = 0, last = kept.size();
  while (first < last && isEdgeSpace(kept[first])) ++first;
  while (last > first && isEdgeSpace(kept[last - 1])) --last;

  std::string out;
  out.reserve(keptBytes);
  for (std::size_t k = first; k < last; ++k) {
    std::array<utf8proc_uint8_t, 4> buffer{};
    const utf8proc_ssize_t length = utf8proc_encode_char(kept[k], buffer.data());
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
  }
  return out;
}

}  // namespace kavren
