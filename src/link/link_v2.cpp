/*
 * Builds and reads the parts of a signed frame. keyId takes the first 4 bytes of SHA-256 over the
 * key text, and tag takes the first 8 bytes of HMAC over the frame. signedFrame appends that tag
 * to what detail::frameBody writes. The big-endian readers and keyIdOffset are what parsers use to
 * find the key id and counter in a received frame.
 */
#include "link/link_v2.h"

#include <algorithm>
#include <cassert>

#include "link/link_v3.h"
#include "link/openssl_handles.h"
#include "link/signing.h"

namespace kavren::LinkV2 {

KeyId keyId(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  KeyId id{};
  // If the digest fails or comes back shorter than 4 bytes, the assert fires in debug builds; in
  // release builds the id stays zero-filled.
  const bool ok =
      EVP_Digest(key.data(), key.size(), digest, &length, ossl::sha256(), nullptr) == 1 &&
      length >= id.size();
  assert(ok);
  if (ok) std::copy_n(digest, id.size(), id.begin());
  return id;
}

std::uint32_t keyIdNumber(std::string_view key) {
  return readUInt32(keyId(key), 0);
}

Tag tag(std::string_view key, ByteView bytes) {
  return detail::truncatedHmac(key, {}, bytes);
}

Bytes signedFrame(std::string_view key, ByteView head, std::uint64_t counter, ByteView rest) {
  // The tag covers exactly the body that frameBody returns (head, key id, counter, rest), so the
  // finished frame is 8 bytes longer than that body.
  Bytes frame = detail::frameBody(key, head, counter, rest);
  const Tag t = tag(key, frame);
  frame.insert(frame.end(), t.begin(), t.end());
  return frame;
}

bool equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  unsigned difference = 0;
  // Each byte pair's difference is OR-ed into one accumulator, so the loop never stops at the
  // first mismatch.
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned>(a[i] ^ b[i]);
  return difference == 0;
}

std::uint32_t readUInt32(ByteView bytes, std::size_t index) {
  // The index is checked first so that size - index cannot underflow; comparing size - index
  // instead of index + 4 also avoids wrapping.
  assert(index <= bytes.size() && bytes.size() - index >= 4);
  if (index > bytes.size() || bytes.size() - index < 4) return 0;
  std::uint32_t value = 0;
  // Each step shifts the earlier bytes up, so the bytes 01 23 45 67 give 0x01234567.
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | bytes[index + i];
  return value;
}

std::uint64_t readUInt64(ByteView bytes, std::size_t index) {
  assert(index <= bytes.size() && bytes.size() - index >= 8);
  if (index > bytes.size() || bytes.size() - index < 8) return 0;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | bytes[index + i];
  return value;
}

// Pings have magic, type and 8 echo bytes before the key id (10), signed MIDI has magic, type and
// a 2-byte sequence (4), and anything else has only magic and type (2).
std::size_t keyIdOffset(std::uint8_t type) {
  switch (type) {
    case typePingSigned:
    case LinkV3::typePingV3:
      return 10;
    case typeMidiSigned:
      return 4;
    default:
      return 2;
  }
}

}  // namespace kavren::LinkV2
