// libFuzzer target for the whole datagram path: random scripts of datagrams from a few
// endpoints, signed frames with keys the harness knows, pairing steps, the user's answers,
// Mixxx's MIDI, closing connections, and time moving on, all fed straight to the trust engine,
// with a small model of the network around it (one connection per endpoint until it is
// cancelled, the 0.2 s notice, the 8 ms repeat). Besides the sanitizers it runs every owner's
// invariant check after every step, and checks the rules that must hold whatever arrives: no
// key text in the log, no key sent in the clear once it signs, no request outliving its time,
// sessions and requests within their bounds.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "bridge/event_list.h"
#include "fakes/fake_network.h"
#include "fakes/test_phone.h"
#include "fuzz_script.h"
#include "link/link_v2.h"
#include "trust/trust_engine.h"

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
const std::vector<testing::phone::KeyPair>& phoneKeys() {
  static const std::vector<testing::phone::KeyPair> keys(3);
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
  Run() : engine(0x1234) {
    // What the stores hold at start: the same for every input, so made once.
    static const TrustEngine::Stored stored = [] {
      TrustEngine::Stored s;
      s.phones =
          nlohmann::json{{std::string(kLegacyKey), "Legacy"}, {std::string(kSigningKey), "Signer"}};
      s.phonesV2 = nlohmann::json{
          {std::string(kSigningKey), {{"signs", true}, {"replies", true}, {"counter", 1000}}}};
      return s;
    }();
    engine.start(stored, Time{std::chrono::seconds{1767225600}}, now, out);
    apply();
    keys = {Slot{std::string(kLegacyKey)}, Slot{std::string(kSigningKey)}};
    known_ = {std::string(kLegacyKey), std::string(kSigningKey)};
    counters[std::string(kSigningKey)] = 1000;
  }

  bool step(Reader& in) {
    std::uint8_t op = 0, a = 0, b = 0, c = 0, d = 0, length = 0;
    Bytes payload;
    if (!in.byte(op)) return false;
    switch (op % kSteps) {
      case kRaw:
        if (!in.byte(a) || !in.byte(length) || !in.bytes(length, payload)) return false;
        datagram(a, payload);
        break;
      case kSigned: {
        if (!in.byte(a) || !in.byte(b) || !in.byte(c) || !in.byte(d) || !in.byte(length) ||
            !in.bytes(length, payload))
          return false;
        const std::string& key = keyAt(d);
        std::uint64_t& last = counters[key];
        const std::uint64_t counter = last + c - 16;
        if (counter > last) last = counter;
        static const std::uint8_t types[] = {testing::phone::kPingSigned, testing::phone::kPingV3,
                                             testing::phone::kMidiSigned,
                                             testing::phone::kByeSigned};
        const std::uint8_t type = types[b % 4];
        Bytes frame;
        if (type == testing::phone::kMidiSigned) {
          frame = testing::phone::signedMidi(static_cast<std::uint16_t>(counter), key, counter,
                                             payload);
        } else if (type == testing::phone::kByeSigned) {
          frame = testing::phone::signedBye(key, counter);
        } else {
          frame = testing::phone::signedPing(
              type, testing::phone::kEcho, key, counter,
              std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
        }
        datagram(a, frame);
        break;
      }
      case kAdvance:
        if (!in.byte(a)) return false;
        {
          const double seconds =
              a < 0x80 ? kAdvances[a % std::size(kAdvances)] : (a - 0x80) / 100.0;
          if (elapsed_ + seconds > kMaxSeconds) return false;
          elapsed_ += seconds;
          advance(seconds);
          break;
        }
      case kAnswer:
        if (!in.byte(a)) return false;
        if (!asked_.empty()) {
          engine.onAnswer(asked_[(a >> 1) % asked_.size()], a & 1, now, out);
          apply();
        }
        break;
      case kPairing: {
        if (!in.byte(a) || !in.byte(b)) return false;
        const auto& pair = phoneKeys()[(b >> 4) % phoneKeys().size()];
        if (b & 1)
          datagram(a, testing::phone::revealFrame(testing::phone::kEcho, pair.publicKey(),
                                                  (b & 2) ? "Fuzz Phone" : ""));
        else
          datagram(a, testing::phone::commitFrame(testing::phone::kEcho, pair.commit()));
        break;
      }
      case kMixxx: {
        if (!in.byte(a) || !in.byte(b) || !in.byte(c)) return false;
        EventListBuffer list;
        list.numPackets = 1;
        list.packet.wordCount = 1;
        list.packet.words[0] = 0x20000000u | std::uint32_t{a} << 16 | std::uint32_t{b} << 8 | c;
        const Bytes midi = midiBytes(EventList::of(list));
        engine.onMixxx(midi, false, now, out);
        apply();
        break;
      }
      case kConnection:
        if (!in.byte(a) || !in.byte(b)) return false;
        if (auto it = live_.find(a % kEndpoints); it != live_.end()) {
          if (b & 1)
            cancel(it->second);
          else
            deaf_.insert(it->second);  // its receive loop ends; nothing more arrives on it
        }
        break;
      case kLegacyPing:
        if (!in.byte(a) || !in.byte(b)) return false;
        datagram(a, testing::phone::legacyPing(testing::phone::kEcho, "Fuzz", keyAt(b)));
        break;
    }
    checkState();
    return true;
  }

  void finish() {
    // Long enough for every waiting request to end and its host's cool-down after it.
    advance(TrustEngine::approvalTimeout + TrustEngine::coolDownSeconds + 1);
    checkState();
    // To follow a crash or a seed: KAVREN_FUZZ_LOG=1 datagram_fuzzer FILE
    if (std::getenv("KAVREN_FUZZ_LOG"))
      for (const auto& line : lines_) std::fprintf(stderr, "  %s\n", line.c_str());
    // Only keys the bridge made itself count here: a script can write the two fixed test keys
    // into a phone name, which the log shows as the phone sent it. A line without 32 hex
    // characters in a row cannot hold a key, so the keys a script never used are only worked
    // out when some line could hold one.
    if (std::none_of(lines_.begin(), lines_.end(), mayHoldKey)) return;
    for (std::size_t k = 2; k < keys.size(); ++k) {
      const std::string& key = keyAt(k);
      if (key == kLegacyKey || key == kSigningKey) continue;  // an underivable pairing key
      for (const auto& line : lines_)
        if (line.find(key) != std::string::npos) violated("a key text reached the log");
    }
  }

 private:
  struct Later {
    bool repeat;  // else the 0.2 s notice
    ConnectionId connection;
    Bytes bytes;
  };

  void datagram(std::uint8_t choice, const Bytes& bytes) {
    const int index = choice % kEndpoints;
    auto it = live_.find(index);
    // A sender without a connection is asked about first, as the network asks: one the engine
    // says it would ignore must then change nothing.
    const bool heeded = it != live_.end() || engine.heeds(endpoint(choice), bytes, now);
    if (it == live_.end()) {
      it = live_.emplace(index, nextId_++).first;
      endpointOf_[it->second] = index;
    }
    if (deaf_.contains(it->second)) return;
    const std::size_t first = out.size();
    engine.onDatagram(it->second, endpoint(choice), bytes, now, out);
    if (!heeded)
      for (std::size_t i = first; i < out.size(); ++i)
        if (!std::holds_alternative<effect::CancelUnlessKept>(out[i]))
          violated("a datagram the engine would not heed had an effect");
    apply();
  }

  void cancel(ConnectionId id) {
    auto at = endpointOf_.find(id);
    if (at == endpointOf_.end()) return;  // already closed
    live_.erase(at->second);
    endpointOf_.erase(at);
    deaf_.erase(id);
    closing_.push_back(id);  // reported later, as a real connection does
  }

  // Runs the deferred tasks in time order up to now + seconds; before each, the engine catches
  // up with its own time rules (all of them, in one call, as a late timer would make it).
  void advance(double seconds) {
    const Instant target = now + seconds;
    while (!later_.empty() && later_.begin()->first.first <= target) {
      if (later_.begin()->first.first > now) now = later_.begin()->first.first;
      engine.onTick(now, out);
      apply();
      if (later_.empty() || later_.begin()->first.first > now) continue;  // apply added earlier
      const Later task = std::move(later_.begin()->second);
      later_.erase(later_.begin());
      if (task.repeat) {
        if (engine.isActive(task.connection)) sent(task.connection, task.bytes);
      } else if (!engine.keeps(task.connection)) {
        cancel(task.connection);
        apply();
      }
    }
    now = target;
    engine.onTick(now, out);
    apply();
  }

  void apply() {
    while (true) {
      for (auto& e : out) {
        if (auto* send = std::get_if<effect::Send>(&e)) {
          sent(send->connection, send->bytes);
        } else if (auto* again = std::get_if<effect::SendAgain>(&e)) {
          later_.emplace(std::pair{again->at, order_++},
                         Later{true, again->connection, again->bytes.toBytes()});
        } else if (auto* notice = std::get_if<effect::CancelUnlessKept>(&e)) {
          later_.emplace(std::pair{notice->at, order_++}, Later{false, notice->connection, {}});
        } else if (auto* c = std::get_if<effect::Cancel>(&e)) {
          cancel(c->connection);
        } else if (auto* line = std::get_if<effect::Log>(&e)) {
          lines_.push_back(std::move(line->line));
        } else if (auto* ask = std::get_if<effect::Ask>(&e)) {
          asked_.push_back(ask->request.id);
        }
      }
      out.clear();
      if (closing_.empty()) return;
      const std::vector<ConnectionId> closing = std::move(closing_);
      closing_.clear();
      for (ConnectionId id : closing) engine.onConnectionClosed(id, now, out);
    }
  }

  bool signs(const std::string& key) const { return engine.keys().signs(key); }

  // Keys the phones learn from the bridge's replies become keys the script can sign with.
  void sent(ConnectionId, ByteView frame) {
    if (frame.size() == 43 && frame[1] == testing::phone::kPong) {
      const std::string key(frame.begin() + 11, frame.end());
      if (signs(key)) violated("a signing key was sent in the clear");
      learn(key);
    } else if (frame.size() == 99 && frame[1] == testing::phone::kPairReply) {
      const Bytes linkPub(frame.begin() + 34, frame.end());
      for (std::size_t p = 0; p < phoneKeys().size(); ++p) {
        const auto& pair = phoneKeys()[p];
        if (!std::equal(frame.begin() + 2, frame.begin() + 34, pair.commit().begin())) continue;
        // The key is worked out (one ECDH) only when the script first signs with it or the log
        // check needs it: most scripts never do, and the ECDH was the harness's largest cost.
        if (pending_.emplace(p, linkPub).second) keys.push_back(Slot{Pending{p, linkPub}});
      }
    }
  }

  void learn(const std::string& key) {
    if (known_.insert(key).second) keys.push_back(Slot{key});
  }

  // The key a script's choice byte names; a pairing key is derived here on first use. Should
  // the bridge's link key not be a usable point, that choice signs with the first test key.
  const std::string& keyAt(std::size_t choice) {
    Slot& slot = keys[choice % keys.size()];
    if (auto* pending = std::get_if<Pending>(&slot)) {
      auto key = phoneKeys()[pending->pair].deriveKey(pending->linkPub);
      if (!key) {
        slot = std::string(kLegacyKey);
      } else {
        known_.insert(*key);
        slot = std::move(*key);
      }
    }
    return std::get<std::string>(slot);
  }

  static bool mayHoldKey(const std::string& line) {
    std::size_t run = 0;
    for (char c : line) {
      run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
      if (run == 32) return true;
    }
    return false;
  }

  void checkState() const {
    engine.checkInvariants();
    // Sessions that ask are bounded by the requests they ask with; the others by the table.
    if (engine.sessions().size() - engine.sessions().asking() > TrustEngine::maxPairSessions)
      violated("session table limit");
    if (engine.sessions().asking() > ApprovalDesk::maxCodedRequests)
      violated("more sessions ask than requests may wait");
    if (const auto* request = engine.desk().firstToEnd(); request && request->endsAt <= now)
      violated("a request outlived its time");
    const auto auth = engine.activePhone().auth();
    if (auth && auth->signs && !signs(std::string(auth->key)))
      violated("signed active phone without a signing key");
  }

  TrustEngine engine;
  Effects out;
  Instant now{std::chrono::seconds{1000}};
  // A pairing key the harness could derive, but has not needed yet.
  struct Pending {
    std::size_t pair;
    Bytes linkPub;
  };
  using Slot = std::variant<std::string, Pending>;
  std::vector<Slot> keys;
  std::map<std::string, std::uint64_t> counters;
  std::set<std::string> known_;
  std::set<std::pair<std::size_t, Bytes>> pending_;
  std::map<int, ConnectionId> live_;
  std::map<ConnectionId, int> endpointOf_;
  std::set<ConnectionId> deaf_;
  std::vector<ConnectionId> closing_;
  std::map<std::pair<Instant, std::uint64_t>, Later> later_;
  std::uint64_t order_ = 0;
  ConnectionId nextId_ = 1;
  std::vector<std::int64_t> asked_;
  std::vector<std::string> lines_;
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
