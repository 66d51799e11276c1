// The name a phone announces, cleaned for the log and the menu: at most 40 bytes of whole,
// visible characters, without leading or trailing spaces. Invalid UTF-8 becomes U+FFFD.
#pragma once

#include <string>

#include "link/bytes.h"

namespace kavren {

std::string cleanPhoneName(ByteView bytes);

}  // namespace kavren
