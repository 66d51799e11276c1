// The per-datagram costs of signed traffic: the bare HMAC tag of a signed MIDI frame, the
// floor under the whole datagram path, and the replay-window check that follows it. The tag
// is timed five ways: LinkV2::tag (one MAC context per thread that remembers its key),
// HmacKey (inner and outer SHA-256 states prepared once), OpenSSL's one-shot HMAC, copies of
// prepared inner and outer EVP digest contexts, and a duplicate of a keyed MAC context; plus
// bare SHA256_* states copied by value, the floor HmacKey is built on.
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA256_*, for the floor only
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "link/counter_window.h"
#include "link/hmac_key.h"
#include "link/link_v2.h"
#include "link/private_key.h"

namespace kavren {
namespace {

constexpr char kKey[] = "7c3e9a1f5b2d8064c1e7a93f0b5d2c48";

// A signed MIDI frame with one message is 27 bytes; its tag covers the first 19, but the
// benchmark tags 27 so that the figure stays comparable with the whole-datagram one.
void BM_TagOf27Bytes(benchmark::State& state) {
  std::array<std::uint8_t, 27> frame{};
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(LinkV2::tag(kKey, frame));
    ++frame[10];
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 27);
}
BENCHMARK(BM_TagOf27Bytes);

// Two phones tagging in turn: every call changes the key, the worst case for the MAC context.
void BM_TagOf27BytesAlternatingKeys(benchmark::State& state) {
  const std::array<const char*, 2> keys{kKey, "0f1e2d3c4b5a69788796a5b4c3d2e1f0"};
  std::array<std::uint8_t, 27> frame{};
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(LinkV2::tag(keys[n++ & 1], frame));
}
BENCHMARK(BM_TagOf27BytesAlternatingKeys);

std::array<std::uint8_t, 27> sampleFrame() {
  std::array<std::uint8_t, 27> frame{};
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  return frame;
}

void BM_TagOf27BytesHmacKey(benchmark::State& state) {
  const HmacKey key(kKey);
  auto frame = sampleFrame();
  for (auto _ : state) {
    benchmark::DoNotOptimize(key.tag(frame));
    ++frame[10];
  }
}
BENCHMARK(BM_TagOf27BytesHmacKey);

void BM_TagOf27BytesOneShotHmac(benchmark::State& state) {
  auto frame = sampleFrame();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        HMAC(EVP_sha256(), kKey, 32, frame.data(), frame.size(), out, &length));
    ++frame[10];
  }
}
BENCHMARK(BM_TagOf27BytesOneShotHmac);

// Inner and outer SHA-256 contexts keyed once; each tag copies both into work contexts.
void BM_TagOf27BytesDigestContextCopies(benchmark::State& state) {
  const std::string_view key(kKey);
  unsigned char inner[64] = {}, outer[64] = {};
  for (std::size_t i = 0; i < 64; ++i) {
    const unsigned char k = i < key.size() ? static_cast<unsigned char>(key[i]) : 0;
    inner[i] = k ^ 0x36;
    outer[i] = k ^ 0x5C;
  }
  EVP_MD_CTX* innerState = EVP_MD_CTX_new();
  EVP_MD_CTX* outerState = EVP_MD_CTX_new();
  EVP_MD_CTX* work = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(innerState, EVP_sha256(), nullptr);
  EVP_DigestUpdate(innerState, inner, 64);
  EVP_DigestInit_ex2(outerState, EVP_sha256(), nullptr);
  EVP_DigestUpdate(outerState, outer, 64);
  auto frame = sampleFrame();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_MD_CTX_copy_ex(work, innerState);
    EVP_DigestUpdate(work, frame.data(), frame.size());
    EVP_DigestFinal_ex(work, digest, &length);
    EVP_MD_CTX_copy_ex(work, outerState);
    EVP_DigestUpdate(work, digest, 32);
    EVP_DigestFinal_ex(work, digest, &length);
    benchmark::DoNotOptimize(digest);
    ++frame[10];
  }
  EVP_MD_CTX_free(work);
  EVP_MD_CTX_free(outerState);
  EVP_MD_CTX_free(innerState);
}
BENCHMARK(BM_TagOf27BytesDigestContextCopies);

// A MAC context keyed once; each tag works on a duplicate of it.
void BM_TagOf27BytesMacContextDup(benchmark::State& state) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* keyed = EVP_MAC_CTX_new(mac);
  char digestName[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digestName, 0),
                               OSSL_PARAM_construct_end()};
  EVP_MAC_init(keyed, reinterpret_cast<const unsigned char*>(kKey), 32, params);
  auto frame = sampleFrame();
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  for (auto _ : state) {
    EVP_MAC_CTX* work = EVP_MAC_CTX_dup(keyed);
    EVP_MAC_update(work, frame.data(), frame.size());
    EVP_MAC_final(work, out, &length, sizeof out);
    EVP_MAC_CTX_free(work);
    benchmark::DoNotOptimize(out);
    ++frame[10];
  }
  EVP_MAC_CTX_free(keyed);
  EVP_MAC_free(mac);
}
BENCHMARK(BM_TagOf27BytesMacContextDup);

// The floor: prepared SHA256_CTX states copied by value, without HmacKey's wiping.
void BM_TagOf27BytesLowLevelStates(benchmark::State& state) {
  const std::string_view key(kKey);
  unsigned char inner[64] = {}, outer[64] = {};
  for (std::size_t i = 0; i < 64; ++i) {
    const unsigned char k = i < key.size() ? static_cast<unsigned char>(key[i]) : 0;
    inner[i] = k ^ 0x36;
    outer[i] = k ^ 0x5C;
  }
  SHA256_CTX innerState, outerState;
  SHA256_Init(&innerState);
  SHA256_Update(&innerState, inner, 64);
  SHA256_Init(&outerState);
  SHA256_Update(&outerState, outer, 64);
  auto frame = sampleFrame();
  unsigned char digest[32];
  for (auto _ : state) {
    SHA256_CTX work = innerState;
    SHA256_Update(&work, frame.data(), frame.size());
    SHA256_Final(digest, &work);
    work = outerState;
    SHA256_Update(&work, digest, 32);
    SHA256_Final(digest, &work);
    benchmark::DoNotOptimize(digest);
    ++frame[10];
  }
}
BENCHMARK(BM_TagOf27BytesLowLevelStates);

// In order, as a phone sends: every counter is accepted.
void BM_CounterWindowAcceptInOrder(benchmark::State& state) {
  CounterWindow window(1000);
  std::uint64_t counter = 1000;
  for (auto _ : state) benchmark::DoNotOptimize(window.accept(++counter));
}
BENCHMARK(BM_CounterWindowAcceptInOrder);

// A replayed counter: the refusal path that an attacker can drive.
void BM_CounterWindowRefuseReplay(benchmark::State& state) {
  CounterWindow window(1000);
  window.accept(1001);
  for (auto _ : state) benchmark::DoNotOptimize(window.accept(1001));
}
BENCHMARK(BM_CounterWindowRefuseReplay);

// As the bridge uses it: a copy of the window takes the counter and is stored back.
void BM_CounterWindowCopyAcceptStore(benchmark::State& state) {
  CounterWindow stored(1000);
  std::uint64_t counter = 1000;
  for (auto _ : state) {
    CounterWindow copy = stored;
    if (copy.accept(++counter)) stored = copy;
    benchmark::DoNotOptimize(stored);
  }
}
BENCHMARK(BM_CounterWindowCopyAcceptStore);

// A pairing-session key, as the bridge makes one per pairing commit: a fresh scalar, its
// public point (made compact) and the OpenSSL key that later derives the shared secret.
void BM_PrivateKeyGenerate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PrivateKey::generate());
}
BENCHMARK(BM_PrivateKeyGenerate);

}  // namespace
}  // namespace kavren
