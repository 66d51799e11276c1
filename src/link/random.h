// The system's cryptographic random source, for session keys and new phone keys. Never use it
// for anything a test must reproduce, and never fall back to a weaker source.
#pragma once

#include <cstdint>
#include <span>

namespace kavren {

// Fills `out` from OpenSSL's RAND_bytes, trying again until the generator delivers: a
// key made of unfilled bytes would be worse than a short wait.
void fillRandom(std::span<std::uint8_t> out);

}  // namespace kavren
