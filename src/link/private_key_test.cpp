#include "link/private_key.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "fakes/hex.h"

#include <algorithm>
#include <string>

#include "link/link_v3.h"

namespace kavren {
namespace {

using LinkV3::hex;

using testing::unhex;

// P-256 from SEC 2: the generator, its order n and (p - 1) / 2, the largest compact Y.
const std::string kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const std::string kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
const std::string kMinusGy = "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a";
const std::string kN = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const std::string kNMinus1 = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
const Bytes kHalfP = unhex("7fffffff800000008000000000000000000000007fffffffffffffffffffffff");

TEST(PrivateKey, FromRawTakesExactlyTheScalarsOfTheGroup) {
  const Bytes one = unhex(std::string(62, '0') + "01");
  ASSERT_TRUE(PrivateKey::fromRaw(one));
  EXPECT_EQ(hex(PrivateKey::fromRaw(one)->publicKey()), "04" + kGx + kGy);
  ASSERT_TRUE(PrivateKey::fromRaw(unhex(kNMinus1)));
  EXPECT_EQ(hex(PrivateKey::fromRaw(unhex(kNMinus1))->publicKey()), "04" + kGx + kMinusGy);

  for (const Bytes& bad :
       {Bytes(32, 0x00), unhex(kN), Bytes(32, 0xff), Bytes(31, 0x01), Bytes(33, 0x01), Bytes{}}) {
    EXPECT_FALSE(PrivateKey::fromRaw(bad)) << hex(bad);
  }
}

// The bridge's session keys keep Y <= p - Y, and the mirrored private scalar must still match
// the public key it reports: agreement from both ends has to meet.
TEST(PrivateKey, GeneratedKeysAreCompactAndAgree) {
  const auto peer = PrivateKey::fromRaw(unhex(std::string(62, '0') + "07"));
  ASSERT_TRUE(peer);
  for (int i = 0; i < 16; ++i) {
    const auto key = PrivateKey::generate();
    ASSERT_TRUE(key);
    const auto& pub = key->publicKey();
    EXPECT_EQ(pub[0], 0x04);
    EXPECT_FALSE(
        std::lexicographical_compare(kHalfP.begin(), kHalfP.end(), pub.begin() + 33, pub.end()))
        << "Y above (p - 1) / 2: " << hex(pub);
    const auto fromKey = key->sharedSecret(peer->publicKey());
    const auto fromPeer = peer->sharedSecret(pub);
    ASSERT_TRUE(fromKey && fromPeer);
    EXPECT_EQ(*fromKey, *fromPeer);
  }
}

// A peer's key is outside input: anything but an uncompressed point on the curve, with both
// coordinates below p, is refused without leaving errors behind for the next OpenSSL check.
TEST(PrivateKey, SharedSecretRefusesWhatIsNotAPointOfTheCurve) {
  const auto key = PrivateKey::fromRaw(unhex(std::string(62, '0') + "07"));
  ASSERT_TRUE(key);
  const std::string kP = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
  const Bytes generator = unhex("04" + kGx + kGy);
  ASSERT_TRUE(key->sharedSecret(generator));
  Bytes offCurve = generator;
  offCurve[64] ^= 1;
  Bytes compressedPrefix = generator;
  compressedPrefix[0] = 0x02;
  for (const Bytes& bad :
       {offCurve, compressedPrefix, unhex("04" + kP + kGy), unhex("04" + kGx + kP), Bytes(65, 0x00),
        Bytes(65, 0xff), Bytes{0x00}, Bytes(generator.begin(), generator.end() - 1), Bytes{}}) {
    EXPECT_FALSE(key->sharedSecret(bad)) << hex(bad);
    EXPECT_EQ(ERR_peek_error(), 0u) << hex(bad);
  }
}

TEST(PrivateKey, MovedKeyKeepsWorking) {
  auto a = PrivateKey::generate();
  auto b = PrivateKey::generate();
  ASSERT_TRUE(a && b);
  const auto expected = a->sharedSecret(b->publicKey());
  PrivateKey moved = std::move(*a);
  EXPECT_EQ(moved.sharedSecret(b->publicKey()), expected);
}

}  // namespace
}  // namespace kavren
