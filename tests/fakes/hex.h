// Hexadecimal text to bytes, for writing known answers in tests.
#pragma once

#include <string>
#include <string_view>

#include "link/bytes.h"

namespace kavren::testing {

inline Bytes unhex(std::string_view text) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

}  // namespace kavren::testing
