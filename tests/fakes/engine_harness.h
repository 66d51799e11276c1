// The trust engine on its own: bytes and times in, effects out, no queue in between. Keeps the
// time, feeds datagrams from endpoints (each endpoint one connection id until it is cancelled,
// as the network would), and reads the effects back by kind. Besides `out` (everything since
// the last clear()), it keeps what a whole conversation needs: what each endpoint was sent,
// the requests asked and withdrawn, and every log line. The 0.2 s notice and the 8 ms repeat
// are left as effects: carrying them out is the Wi-Fi layer's part.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_network.h"
#include "fakes/test_phone.h"
#include "trust/trust_engine.h"

namespace kavren::testing {

struct EnginePhone;

struct EngineHarness {
  TrustEngine engine;
  Instant now{std::chrono::seconds{1'000'000}};
  Effects out;  // everything since the last clear
  std::map<std::string, ConnectionId> ids;
  ConnectionId nextId = 1;
  // What start() loads unless it is given another: approve() fills it.
  TrustEngine::Stored stored;

  explicit EngineHarness(std::uint16_t firstSeq = 0) : engine(firstSeq) {}

  // An approved phone as an earlier run stored it; call before start().
  void approve(const std::string& key, const std::string& name, bool signs = false,
               bool signedReplies = false, std::int64_t counter = 0) {
    if (!stored.phones) stored.phones = nlohmann::json::object();
    (*stored.phones)[key] = name;
    if (signs || signedReplies || counter) {
      if (!stored.phonesV2) stored.phonesV2 = nlohmann::json::object();
      (*stored.phonesV2)[key] = {
          {"signs", signs}, {"replies", signedReplies}, {"counter", counter}};
    }
  }
  void start() { start(stored); }
  void start(const TrustEngine::Stored& from, Time wall = Time{}) {
    const std::size_t first = out.size();
    engine.start(from, wall, now, out);
    record(first);
  }
  ConnectionId idOf(const Endpoint& at) {
    auto it = ids.find(at.text);
    if (it == ids.end()) {
      it = ids.emplace(at.text, nextId++).first;
      history.emplace(at.text, it->second);
      endpointOf[it->second] = at.text;
    }
    return it->second;
  }
  // A datagram from `at`; cancellations the engine asks for end that endpoint's connection.
  void datagram(const Endpoint& at, const Bytes& bytes) {
    const std::size_t first = out.size();
    engine.onDatagram(idOf(at), at, bytes, now, out);
    // A ToMixxx view points into `bytes`: keep a copy for the reader.
    for (std::size_t i = first; i < out.size(); ++i)
      if (auto* m = std::get_if<effect::ToMixxx>(&out[i])) {
        toMixxx.emplace_back(m->midi.begin(), m->midi.end());
        m->midi = {};
      }
    record(first);
  }
  void advance(double seconds) {
    now = now + seconds;
    const std::size_t first = out.size();
    engine.onTick(now, out);
    record(first);
  }
  void answer(std::int64_t id, bool allow) {
    answer(id, allow ? ApprovalAnswer::allow : ApprovalAnswer::deny);
  }
  void answer(std::int64_t id, ApprovalAnswer answer) {
    const std::size_t first = out.size();
    engine.onAnswer(id, answer, now, out);
    record(first);
  }
  // The user answers the latest request.
  void answer(bool allow) { answer(asked.back().id, allow); }
  void mixxx(const Bytes& midi) {
    const std::size_t first = out.size();
    engine.onMixxx(midi, false, now, out);
    record(first);
  }
  void forget() {
    const std::size_t first = out.size();
    engine.forget(now, out);
    record(first);
  }

  EnginePhone phoneAt(const std::string& address, int port, std::string key = "");
  // Starts with `key` approved and its phone at 192.168.1.20:53012 active after one ping
  // (signed when the key signs), its reply read.
  EnginePhone startPlaying(const std::string& key, bool signs = false);

  template <typename T>
  std::vector<T> all() const {
    std::vector<T> found;
    for (const auto& e : out)
      if (auto* x = std::get_if<T>(&e)) found.push_back(*x);
    return found;
  }
  std::vector<Bytes> sentTo(const Endpoint& at) {
    std::vector<Bytes> sent;
    const auto [first, last] = history.equal_range(at.text);
    for (const auto& e : out)
      if (auto* s = std::get_if<effect::Send>(&e))
        for (auto it = first; it != last; ++it)
          if (s->connection == it->second) sent.push_back(s->bytes.toBytes());
    return sent;
  }
  // What `at` was sent since the last take, whatever was cleared meanwhile.
  std::vector<Bytes> takeSent(const Endpoint& at) {
    std::vector<Bytes> sent;
    sent.swap(inbox[at.text]);
    return sent;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> text;
    for (const auto& l : all<effect::Log>()) text.push_back(l.line);
    return text;
  }
  bool logged(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  // How often `line` was logged since start, whatever was cleared meanwhile.
  int count(const std::string& line) const {
    int n = 0;
    for (const auto& l : log) n += l == line;
    return n;
  }
  std::string logText() const {
    std::string text;
    for (const auto& line : log) text.append(line).push_back('\n');
    return text;
  }
  bool cancelled(ConnectionId id) const {
    for (const auto& c : all<effect::Cancel>())
      if (c.connection == id) return true;
    return false;
  }
  bool isActive(const Endpoint& at) {
    auto it = ids.find(at.text);
    return it != ids.end() && engine.isActive(it->second);
  }
  bool hasPhone() const { return engine.activePhone().present(); }
  void clear() {
    out.clear();
    toMixxx.clear();
  }

  std::vector<Bytes> toMixxx;
  std::multimap<std::string, ConnectionId> history;
  // Since start, whatever was cleared meanwhile.
  std::vector<std::string> log;
  std::vector<ApprovalRequest> asked;
  std::vector<std::int64_t> withdrawn;

 private:
  std::map<ConnectionId, std::string> endpointOf;
  std::map<std::string, std::vector<Bytes>> inbox;

  // Keeps what the new effects from `first` on say, and ends the connections they cancel.
  void record(std::size_t first) {
    for (std::size_t i = first; i < out.size(); ++i) {
      const Effect& e = out[i];
      if (auto* s = std::get_if<effect::Send>(&e)) {
        if (auto it = endpointOf.find(s->connection); it != endpointOf.end())
          inbox[it->second].push_back(s->bytes.toBytes());
      } else if (auto* l = std::get_if<effect::Log>(&e)) {
        log.push_back(l->line);
      } else if (auto* a = std::get_if<effect::Ask>(&e)) {
        asked.push_back(a->request);
      } else if (auto* w = std::get_if<effect::Withdraw>(&e)) {
        withdrawn.push_back(w->id);
      } else if (auto* c = std::get_if<effect::Cancel>(&e)) {
        for (auto it = ids.begin(); it != ids.end(); ++it)
          if (it->second == c->connection) {
            engine.onConnectionClosed(c->connection, now, out);
            ids.erase(it);
            break;
          }
      }
    }
  }
};

// A phone at one endpoint talking to the engine, with its key and counter: phone::Phone's
// habits, without a network.
struct EnginePhone {
  EngineHarness& h;
  Endpoint at;
  std::string key;
  std::uint64_t counter = 0;

  void send(const Bytes& datagram) { h.datagram(at, datagram); }
  std::vector<Bytes> replies() { return h.takeSent(at); }
  void ping(std::string_view name = "") {
    send(phone::legacyPing(phone::kEcho, name,
                           key.empty() ? std::nullopt : std::optional<std::string_view>(key)));
  }
  void signedPing(std::uint8_t type = phone::kPingV3, std::string_view name = "") {
    send(phone::signedPing(type, phone::kEcho, key, ++counter, name));
  }
  void signedMidi(std::uint16_t seq, const Bytes& midi) {
    send(phone::signedMidi(seq, key, ++counter, midi));
  }
  bool active() { return h.isActive(at); }
  // A v3 pairing up to the user's answer: commits to `keys`, and 0.5 s later reveals them under
  // `name`. Returns the bridge's public key from the pair reply (empty without one); the
  // reveal's reply is left to read.
  Bytes pairUntilAsked(const phone::KeyPair& keys, std::string_view name = "Studio Phone") {
    send(phone::commitFrame(phone::kEcho, keys.commit()));
    const std::vector<Bytes> sent = replies();
    h.advance(0.5);
    send(phone::revealFrame(phone::kEcho, keys.publicKey(), name));
    if (sent.size() != 1 || sent[0].size() != 99) return {};
    return Bytes(sent[0].begin() + 34, sent[0].end());
  }
};

inline EnginePhone EngineHarness::phoneAt(const std::string& address, int port, std::string key) {
  return EnginePhone{*this, ipv4(address, port), std::move(key)};
}

inline EnginePhone EngineHarness::startPlaying(const std::string& key, bool signs) {
  approve(key, "DJ Phone", signs, signs);
  start();
  EnginePhone phone = phoneAt("192.168.1.20", 53012, key);
  if (signs) {
    phone.signedPing(phone::kPingV3, "DJ Phone");
  } else {
    phone.ping("DJ Phone");
  }
  phone.replies();
  return phone;
}

}  // namespace kavren::testing
