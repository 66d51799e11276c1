// libFuzzer target for the whole datagram path: random scripts of datagrams from a few
// endpoints, signed frames with keys the harness knows, pairing steps, the user's answers,
// Mixxx's MIDI, closing connections, and virtual time moving on, all against a bridge on the
// test fakes. Besides the sanitizers it checks the trust rules that must hold whatever
// arrives: no key text in the log, no key sent in the clear once it signs, the table limits,
// one open request at most, and an index of key ids that matches the approved phones.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fakes/test_phone.h"
#include "fakes/trust_harness.h"
#include "fuzz_script.h"
#include "link/link_v2.h"

namespace {

using namespace kavren;
using namespace kavren::testing;
using namespace kavren::fuzz;

const double kAdvances[] = {0, 0.001, 0.008, 0.2, 0.4, 1, 2.9, 3, 5, 10, 30, 60, 120, 180};

[[noreturn]] void violated(const char* rule) {
  std::fprintf(stderr, "trust rule violated: %s\n", rule);
  std::abort();
}

Endpoint endpoint(std::uint8_t choice) {
  static const Endpoint endpoints[kEndpoints] = {
      ipv4("192.168.1.20", 53012), ipv4("192.168.1.20", 53013), ipv4("192.168.1.30", 40000),
      ipv4("10.0.0.7", 1), Endpoint{"[fe80::1%wlan0]:5000", "fe80::1%wlan0"}};
  return endpoints[choice % kEndpoints];
}

// Key generation is slow; three phones' key pairs serve every run.
const std::vector<phone::KeyPair>& phoneKeys() {
  static const std::vector<phone::KeyPair> keys(3);
  return keys;
}

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool byte(std::uint8_t& out) {
    if (at_ >= size_) return false;
    out = data_[at_++];
    return true;
  }
  bool bytes(std::size_t count, Bytes& out) {
    if (size_ - at_ < count) return false;
    out.assign(data_ + at_, data_ + at_ + count);
    at_ += count;
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class Run {
 public:
  Run() {
    h.approve(std::string(kLegacyKey), "Legacy");
    h.approve(std::string(kSigningKey), "Signer", /*signs=*/true, /*replies=*/true,
              /*counter=*/1000);
    h.start();
    keys = {std::string(kLegacyKey), std::string(kSigningKey)};
    known_.insert(keys.begin(), keys.end());
    counters[keys[1]] = 1000;
  }

  bool step(Reader& in) {
    std::uint8_t op = 0, a = 0, b = 0, c = 0, d = 0, length = 0;
    Bytes payload;
    if (!in.byte(op)) return false;
    switch (op % kSteps) {
      case kRaw:
        if (!in.byte(a) || !in.byte(length) || !in.bytes(length, payload)) return false;
        h.network.send(endpoint(a), payload);
        break;
      case kSigned: {
        if (!in.byte(a) || !in.byte(b) || !in.byte(c) || !in.byte(d) || !in.byte(length) ||
            !in.bytes(length, payload))
          return false;
        const std::string& key = keys[d % keys.size()];
        std::uint64_t& last = counters[key];
        const std::uint64_t counter = last + c - 16;
        if (counter > last) last = counter;
        static const std::uint8_t types[] = {phone::kPingSigned, phone::kPingV3, phone::kMidiSigned,
                                             phone::kByeSigned};
        const std::uint8_t type = types[b % 4];
        Bytes frame;
        if (type == phone::kMidiSigned) {
          frame = phone::signedMidi(static_cast<std::uint16_t>(counter), key, counter, payload);
        } else if (type == phone::kByeSigned) {
          frame = phone::signedBye(key, counter);
        } else {
          frame = phone::signedPing(
              type, phone::kEcho, key, counter,
              std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
        }
        h.network.send(endpoint(a), std::move(frame));
        break;
      }
      case kAdvance:
        if (!in.byte(a)) return false;
        {
          // Every virtual second costs a watchdog run; a script gets a quarter of an hour.
          const double seconds =
              a < 0x80 ? kAdvances[a % std::size(kAdvances)] : (a - 0x80) / 100.0;
          if (elapsed_ + seconds > kMaxSeconds) return false;
          elapsed_ += seconds;
          h.time.advance(seconds);
          break;
        }
      case kAnswer:
        if (!in.byte(a)) return false;
        if (!h.replies.empty()) h.replies[(a >> 1) % h.replies.size()](a & 1);
        break;
      case kPairing: {
        if (!in.byte(a) || !in.byte(b)) return false;
        const auto& pair = phoneKeys()[(b >> 4) % phoneKeys().size()];
        if (b & 1)
          h.network.send(endpoint(a), phone::revealFrame(phone::kEcho, pair.publicKey(),
                                                         (b & 2) ? "Fuzz Phone" : ""));
        else
          h.network.send(endpoint(a), phone::commitFrame(phone::kEcho, pair.commit()));
        break;
      }
      case kMixxx:
        if (!in.byte(a) || !in.byte(b) || !in.byte(c)) return false;
        h.midi.mixxxSends({0x20000000u | std::uint32_t{a} << 16 | std::uint32_t{b} << 8 | c});
        break;
      case kConnection:
        if (!in.byte(a) || !in.byte(b)) return false;
        if (auto connection = h.network.connectionOf(endpoint(a))) {
          if (b & 1)
            connection->cancel();
          else
            connection->failReceive("fuzz");
        }
        break;
      case kLegacyPing:
        if (!in.byte(a) || !in.byte(b)) return false;
        h.network.send(endpoint(a), phone::legacyPing(phone::kEcho, "Fuzz", keys[b % keys.size()]));
        break;
    }
    h.time.runReady();
    learnAndCheckReplies();
    checkState();
    return true;
  }

  void finish() {
    // Long enough for an open request's first check and one recheck.
    h.time.advance(Bridge::approvalTimeout + Bridge::recheckSeconds + 1);
    learnAndCheckReplies();
    checkState();
    // To follow a crash or a seed: KAVREN_FUZZ_LOG=1 datagram_fuzzer FILE
    if (std::getenv("KAVREN_FUZZ_LOG"))
      for (const auto& line : h.lines) std::fprintf(stderr, "  %s\n", line.c_str());
    // Only keys the bridge made itself count here: a script can write the two fixed test keys
    // into a phone name, which the log shows as the phone sent it.
    for (const auto& line : h.lines)
      for (std::size_t k = 2; k < keys.size(); ++k)
        if (line.find(keys[k]) != std::string::npos) violated("a key text reached the log");
  }

 private:
  bool signs(const std::string& key) const {
    auto it = h.bridge->keyStates.find(key);
    return it != h.bridge->keyStates.end() && it->second.signs;
  }

  // Keys the phones learn from the bridge's replies become keys the script can sign with.
  void learnAndCheckReplies() {
    for (auto& [to, frames] : h.network.sentTo) {
      for (const auto& frame : frames) {
        if (frame.size() == 43 && frame[1] == phone::kPong) {
          const std::string key(frame.begin() + 11, frame.end());
          if (signs(key)) violated("a signing key was sent in the clear");
          learn(key);
        } else if (frame.size() == 99 && frame[1] == phone::kPairReply) {
          const Bytes linkPub(frame.begin() + 34, frame.end());
          for (const auto& pair : phoneKeys()) {
            if (!std::equal(frame.begin() + 2, frame.begin() + 34, pair.commit().begin())) continue;
            auto [it, fresh] = derived_.try_emplace(linkPub);
            if (fresh) it->second = pair.deriveKey(linkPub);
            if (it->second) learn(*it->second);
          }
        }
      }
    }
    h.network.sentTo.clear();
  }

  void learn(const std::string& key) {
    if (known_.insert(key).second) keys.push_back(key);
  }

  void checkState() const {
    const Bridge& bridge = *h.bridge;
    if (bridge.legacyAuthed.size() > Bridge::maxLegacyConnections) violated("legacy table limit");
    if (bridge.sessions.size() > Bridge::maxPairSessions) violated("session table limit");
    int asking = 0;
    for (const auto& [host, session] : bridge.sessions) {
      if (!session.requestId) continue;
      ++asking;
      if (!bridge.pendingApproval || bridge.pendingApproval->id != *session.requestId)
        violated("a session waits for a request that is not open");
    }
    if (asking > 1) violated("more than one open request");
    if (bridge.keyById.size() != bridge.phones.size()) violated("key ids not unique");
    for (const auto& [id, key] : bridge.keyById)
      if (!bridge.phones.contains(key) || LinkV2::keyIdNumber(key) != id) violated("key id index");
    for (const auto& [key, state] : bridge.keyStates)
      if (!bridge.phones.contains(key)) violated("state of a key that is not approved");
    for (const auto& [host, grant] : bridge.handoff)
      if (signs(grant.key)) violated("a signing key is still handed out");
    if (bridge.wifiPeerSigned && (!bridge.wifiPeerKey || !signs(*bridge.wifiPeerKey)))
      violated("signed active phone without a signing key");
  }

  TrustHarness h;
  std::vector<std::string> keys;
  std::map<std::string, std::uint64_t> counters;
  std::set<std::string> known_;
  std::map<Bytes, std::optional<std::string>> derived_;
  double elapsed_ = 0;
  static constexpr double kMaxSeconds = 900;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run run;
  Reader in(data, size);
  // Long scripts only slow the fuzzer down without reaching anything new.
  for (int steps = 0; steps < 256 && run.step(in); ++steps) {
  }
  run.finish();
  return 0;
}
