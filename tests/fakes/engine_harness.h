// The trust engine on its own: bytes and times in, effects out, no queue in between. Keeps the
// time, feeds datagrams from endpoints (each endpoint one connection id until it is cancelled,
// as the network would), and reads the effects back by kind.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fakes/fake_network.h"
#include "trust/trust_engine.h"

namespace kavren::testing {

struct EngineHarness {
  TrustEngine engine;
  Instant now{std::chrono::seconds{1'000'000}};
  Effects out;  // everything since the last take
  std::map<std::string, ConnectionId> ids;
  ConnectionId nextId = 1;

  explicit EngineHarness(std::uint16_t firstSeq = 0) : engine(firstSeq) {}

  void start(TrustEngine::Stored stored = {}, Time wall = Time{}) {
    engine.start(stored, wall, now, out);
  }
  ConnectionId idOf(const Endpoint& at) {
    auto it = ids.find(at.text);
    if (it == ids.end()) {
      it = ids.emplace(at.text, nextId++).first;
      history.emplace(at.text, it->second);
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
    forgetCancelled(first);
  }
  void advance(double seconds) {
    now = now + seconds;
    const std::size_t first = out.size();
    engine.onTick(now, out);
    forgetCancelled(first);
  }
  void answer(std::int64_t id, bool allow) { engine.onAnswer(id, allow, now, out); }
  void mixxx(const Bytes& midi) { engine.onMixxx(midi, false, now, out); }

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
  bool cancelled(ConnectionId id) const {
    for (const auto& c : all<effect::Cancel>())
      if (c.connection == id) return true;
    return false;
  }
  bool isActive(const Endpoint& at) {
    auto it = ids.find(at.text);
    return it != ids.end() && engine.isActive(it->second);
  }
  void clear() {
    out.clear();
    toMixxx.clear();
  }

  std::vector<Bytes> toMixxx;
  std::multimap<std::string, ConnectionId> history;

 private:
  void forgetCancelled(std::size_t first) {
    for (std::size_t i = first; i < out.size(); ++i)
      if (auto* c = std::get_if<effect::Cancel>(&out[i]))
        for (auto it = ids.begin(); it != ids.end(); ++it)
          if (it->second == c->connection) {
            engine.onConnectionClosed(c->connection, now, out);
            ids.erase(it);
            break;
          }
  }
};

}  // namespace kavren::testing
