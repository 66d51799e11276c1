// The fixed inputs of the protocol self-test and the answers an independent implementation
// gives for them (known_answers.py computes them; known_answers.cpp holds the built-in set).
// Expected values are lowercase hex texts, as LinkV3::hex writes them. Test data only: the
// key text and the scalars here are public and must never serve a real phone.
#pragma once

#include <cstdint>
#include <string>

#include "link/bytes.h"

namespace kavren {

struct KnownAnswers {
  // Inputs.
  std::string key;        // test key text, 32 lowercase hex characters
  Bytes echo;             // 8 echo bytes `t` of every ping-like frame
  Bytes seq;              // 2-byte sequence number of both MIDI frames
  Bytes midi;             // one 3-byte note-on message
  std::string name;       // 4 ASCII characters, in every frame that carries a name
  std::uint64_t counter;  // base counter C; the frames use C to C + 4
  std::uint64_t floor;    // floor of the replay-window sequence
  Bytes phoneScalar;      // raw 32-byte P-256 private scalars
  Bytes bridgeScalar;

  // Signed frames and the window (LinkV2::selfTest).
  std::string keyId;      // keyId(key)
  std::string ping;       // signed 4D 21 + echo, C, name
  std::string midiFrame;  // signed 4D 30 + seq, C + 1, midi
  std::string bye;        // signed 4D 7E, C + 2

  // Pairing and replies (LinkV3::selfTest).
  std::string phonePub;
  std::string linkPub;
  std::string commit;       // commitment(phonePub)
  std::string pairKey;      // the key text both sides derive
  std::string pairKeyId;    // keyId(pairKey)
  std::string code;         // code(phonePub, linkPub), 4 digits
  std::string commitFrame;  // 4D 24 + echo + commit + name
  std::string revealFrame;  // 4D 26 + echo + phonePub + name
  std::string pairReply;    // pairReply(commit, linkPub)
  std::string pingV3;       // signed 4D 23 + echo, C, name
  std::string pong;         // signedReply 4D 25 + echo, C + 3
  std::string midiReply;    // signedReply 4D 31 + seq, C + 4, midi
};

// The set the program checks itself against with "--self-test".
const KnownAnswers& builtInKnownAnswers();

}  // namespace kavren
