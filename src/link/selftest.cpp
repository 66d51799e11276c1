/*
 * Checks both link generations against a set of known answers. For the second generation it checks
 * the signed ping, MIDI and goodbye frames, the key id and the replay window; for the third, the
 * pairing keys, commitment, code, pairing frames and signed replies. Every frame is built from the
 * answers' key, echo, sequence, name and counter and compared by size and by hex. runSelfTest runs
 * the third generation's check only after the second passes; selfTest uses the built-in answers,
 * while selfTestWith takes any set.
 */
#include "link/selftest.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "link/counter_window.h"
#include "link/frames.h"
#include "link/link_v2.h"
#include "link/link_v3.h"
#include "link/private_key.h"

namespace kavren {

namespace {

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes joined;
  for (const ByteView part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

ByteView text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every frame here starts with the magic byte and a type; `after` is the echo or sequence that
// follows them.
Bytes head(std::uint8_t type, ByteView after) {
  const std::uint8_t start[] = {kFrameMagic, type};
  return concat({start, after});
}

}  // namespace

bool LinkV2::selfTestWith(const KnownAnswers& in) {
  using LinkV3::hex;
  const std::uint64_t c = in.counter;
  const Bytes ping = signedFrame(in.key, head(typePingSigned, in.echo), c, text(in.name));
  const Bytes midi = signedFrame(in.key, head(typeMidiSigned, in.seq), c + 1, in.midi);
  const Bytes bye = signedFrame(in.key, head(typeByeSigned, {}), c + 2, {});

  // The replay sequence: first refusal by the floor, then a replay, a jump, the age limit at
  // exactly one window below the top, and late arrivals just inside it.
  struct Offer {
    std::uint64_t offset;
    bool accepted;
  };
  // With the floor at F, F itself is refused and F + 1 is taken, then refused again. F + 300
  // raises the top. F + 44 lies 256 below that top and is refused, while F + 45, 255 below, is
  // still taken once. F + 299 is taken and F + 300 is a replay.
  constexpr std::array<Offer, 9> offers{{{0, false},
                                         {1, true},
                                         {1, false},
                                         {300, true},
                                         {44, false},
                                         {45, true},
                                         {45, false},
                                         {299, true},
                                         {300, false}}};
  CounterWindow window(in.floor);
  bool windowOk = true;
  for (const Offer& offer : offers) {
    // The call comes before `&& windowOk`, so each offer is still made after a failure: later
    // offers depend on the state the earlier ones left.
    windowOk = window.accept(in.floor + offer.offset) == offer.accepted && windowOk;
  }

  const bool framesOk = ping.size() == 34 && midi.size() == 27 && bye.size() == 22 &&
                        hex(keyId(in.key)) == in.keyId && hex(ping) == in.ping &&
                        hex(midi) == in.midiFrame && hex(bye) == in.bye;
  return windowOk && framesOk;
}

bool LinkV3::selfTestWith(const KnownAnswers& in) {
  const std::optional<PrivateKey> phone = PrivateKey::fromRaw(in.phoneScalar);
  const std::optional<PrivateKey> bridge = PrivateKey::fromRaw(in.bridgeScalar);
  if (!phone || !bridge) return false;
  const ByteView phonePub = phone->publicKey();
  const ByteView linkPub = bridge->publicKey();

  // Each side uses its own private key with the other's public key, but both pass the public keys
  // in phone-then-bridge order, so keyA and keyB must be the same pairing key.
  const std::optional<std::string> keyA = deriveKey(*phone, linkPub, phonePub, linkPub);
  const std::optional<std::string> keyB = deriveKey(*bridge, phonePub, phonePub, linkPub);

  // Flipping the low bit of the last Y byte changes the bridge's key; deriveKey must return
  // nothing for it, which pairingOk requires.
  Bytes tampered(linkPub.begin(), linkPub.end());
  tampered.back() ^= 0x01;

  // A fresh random key must pair too, and to a different key: the expected key is not a
  // constant that deriveKey could return whatever its inputs.
  const std::optional<PrivateKey> other = PrivateKey::generate();
  if (!other) return false;
  const ByteView otherPub = other->publicKey();
  const std::optional<std::string> keyC = deriveKey(*phone, otherPub, phonePub, otherPub);

  const Commit commit = commitment(phonePub);
  const std::uint64_t c = in.counter;
  const Bytes commitFrame = concat({head(typePairCommit, in.echo), commit, text(in.name)});
  const Bytes revealFrame = concat({head(typePairReveal, in.echo), phonePub, text(in.name)});
  const Bytes reply = pairReply(commit, linkPub);
  // The third generation's signed frames use counters c, c + 3 and c + 4, while the second
  // generation's use c to c + 2.
  const Bytes pingV3 = LinkV2::signedFrame(in.key, head(typePingV3, in.echo), c, text(in.name));
  const Bytes pong = signedReply(in.key, head(typePongSigned, in.echo), c + 3, {});
  const Bytes midiReply = signedReply(in.key, head(typeMidiReply, in.seq), c + 4, in.midi);

  const bool keysOk =
      hex(phonePub) == in.phonePub && hex(linkPub) == in.linkPub && hex(commit) == in.commit;
  const bool pairingOk =
      keyA == in.pairKey && keyB == in.pairKey && hex(LinkV2::keyId(in.pairKey)) == in.pairKeyId &&
      code(phonePub, linkPub) == in.code && !deriveKey(*phone, tampered, phonePub, tampered) &&
      keyC && *keyC != in.pairKey;
  const bool framesOk = commitFrame.size() == 46 && hex(commitFrame) == in.commitFrame &&
                        revealFrame.size() == 79 && hex(revealFrame) == in.revealFrame &&
                        reply.size() == 99 && hex(reply) == in.pairReply;
  const bool signedOk = pingV3.size() == 34 && hex(pingV3) == in.pingV3 && pong.size() == 30 &&
                        hex(pong) == in.pong && midiReply.size() == 27 &&
                        hex(midiReply) == in.midiReply;
  return keysOk && pairingOk && framesOk && signedOk;
}

bool LinkV2::selfTest() {
  return selfTestWith(builtInKnownAnswers());
}

bool LinkV3::selfTest() {
  return selfTestWith(builtInKnownAnswers());
}

bool runSelfTest() {
  // The && stops at the first failure, so the key generation and agreement of the LinkV3 check run
  // only when LinkV2 passes.
  return LinkV2::selfTest() && LinkV3::selfTest();
}

}  // namespace kavren
