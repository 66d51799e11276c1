// Writes the datagram fuzzer's seed corpus: one script per frame type holding one valid frame
// of that type (signed ones with the fuzzer's approved test keys), plus two whole
// conversations (a v2 phone handed its key, a v3 phone paired) written in the script's steps.
// Usage: make_seeds DIRECTORY
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/test_phone.h"
#include "fuzz_script.h"

namespace {

using namespace kavren;
using namespace kavren::testing::phone;
using namespace kavren::fuzz;

using Script = std::vector<std::uint8_t>;

void raw(Script& s, std::uint8_t endpoint, const Bytes& frame) {
  s.push_back(kRaw);
  s.push_back(endpoint);
  s.push_back(static_cast<std::uint8_t>(frame.size()));
  s.insert(s.end(), frame.begin(), frame.end());
}

void advanceBy(Script& s, std::uint8_t amount) {
  s.insert(s.end(), {kAdvance, amount});
}

Bytes withEcho(std::uint8_t type, Bytes rest) {
  Bytes frame{0x4D, type};
  frame.insert(frame.end(), kEcho.begin(), kEcho.end());
  frame.insert(frame.end(), rest.begin(), rest.end());
  return frame;
}

// The P-256 base point: a public key every implementation accepts.
Bytes basePoint() {
  const char* x = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
  const char* y = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
  Bytes point{0x04};
  for (const char* half : {x, y})
    for (int i = 0; i < 64; i += 2)
      point.push_back(static_cast<std::uint8_t>(std::stoi(std::string(half + i, 2), nullptr, 16)));
  return point;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string legacyKey(kLegacyKey), signingKey(kSigningKey);
  const Bytes midi{0x90, 0x40, 0x7F};
  std::vector<std::pair<std::string, Script>> seeds;
  auto one = [&](const std::string& name, const Bytes& frame) {
    Script s;
    raw(s, 0, frame);
    seeds.emplace_back(name, s);
  };

  one("01-ping", legacyPing(kEcho, "Legacy", legacyKey));
  {
    Script s;
    raw(s, 0, legacyPing(kEcho, "Legacy", legacyKey));
    raw(s, 0, legacyMidi(1, midi));
    seeds.emplace_back("10-midi", s);
  }
  one("7f-bye", legacyBye());
  one("21-ping-signed", signedPing(kPingSigned, kEcho, signingKey, 1001, "Signer"));
  one("23-ping-v3", signedPing(kPingV3, kEcho, signingKey, 1001, "Signer"));
  one("30-midi-signed", signedMidi(1, signingKey, 1001, midi));
  one("7e-bye-signed", signedBye(signingKey, 1001));
  const Bytes point = basePoint();
  one("24-commit", commitFrame(kEcho, sha256(point)));
  {
    Script s;
    raw(s, 0, commitFrame(kEcho, sha256(point)));
    advanceBy(s, 4);  // 0.4 s
    raw(s, 0, revealFrame(kEcho, point, "Paired"));
    seeds.emplace_back("26-reveal", s);
  }
  // The bridge's own frame types, arriving as if a phone sent them.
  one("02-pong", withEcho(kPong, {}));
  one("03-wait", Bytes{0x4D, kWait});
  {
    Bytes reply{0x4D, kPairReply};
    const Bytes commit = sha256(point);
    reply.insert(reply.end(), commit.begin(), commit.end());
    reply.insert(reply.end(), point.begin(), point.end());
    one("04-pair-reply", reply);
  }
  one("25-pong-signed", signedPing(kPongSigned, kEcho, signingKey, 1001));
  one("31-midi-reply", signedMidi(1, signingKey, 1001, midi));

  {
    // A v2 phone asks with an unknown key, is approved, learns its key, then signs with it.
    Script s;
    raw(s, 0, signedPing(kPingSigned, kEcho, "0123456789abcdef0123456789abcdef", 1, "New"));
    s.insert(s.end(), {kAnswer, 1});
    advanceBy(s, 5);  // 1 s
    raw(s, 0, signedPing(kPingSigned, kEcho, "0123456789abcdef0123456789abcdef", 2, "New"));
    s.insert(s.end(), {kSigned, 0, 0, 17, 2, 0});
    s.insert(s.end(), {kSigned, 0, 2, 17, 2, 3, 0x90, 0x40, 0x7F});
    seeds.emplace_back("flow-v2", s);
  }
  {
    // A v3 phone commits, reveals, is approved, reveals again and talks signed; Mixxx answers.
    Script s;
    s.insert(s.end(), {kPairing, 0, 0});
    advanceBy(s, 4);
    s.insert(s.end(), {kPairing, 0, 3});
    s.insert(s.end(), {kAnswer, 1});
    advanceBy(s, 4);
    s.insert(s.end(), {kPairing, 0, 3});
    s.insert(s.end(), {kSigned, 0, 1, 17, 2, 0});
    s.insert(s.end(), {kMixxx, 0xB0, 0x10, 0x00});
    advanceBy(s, 2);
    seeds.emplace_back("flow-v3", s);
  }

  for (const auto& [name, script] : seeds) {
    std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(script.data()),
              static_cast<std::streamsize>(script.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", name.c_str());
      return 1;
    }
  }
  std::printf("%zu seeds written to %s\n", seeds.size(), argv[1]);
  return 0;
}
