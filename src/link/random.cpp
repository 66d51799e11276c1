/*
 * Fills a buffer from OpenSSL's RAND_bytes in pieces of at most INT_MAX bytes, repeating any piece
 * the generator refuses.
 */
#include "link/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstddef>

namespace kavren {

void fillRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(out.size() - done, INT_MAX));
    if (RAND_bytes(out.data() + done, chunk) == 1) done += static_cast<std::size_t>(chunk);
  }
}

}  // namespace kavren
