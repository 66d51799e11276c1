// The Wi-Fi layer: runs the trust engine (trust/trust_engine.h) on wifiQueue and carries out
// its effects. It brings the listener up (advertised over DNS-SD with the protocol generations
// it speaks), gives every connection an id and its receive loop, hands datagrams, closings,
// answers, MIDI from Mixxx and timer ticks to the engine, and applies what comes back:
// datagrams and their 8 ms repeats, cancellations now or after the 0.2 s notice, the phone's
// MIDI (on this thread, before anything else the datagram asked for), log lines, the stores,
// and what the layer above is told through its Owner. Never decides anything about trust: the
// engine does. Never retries a listener that failed.
//
// Threads: everything below is private and belongs to wifiQueue. The operations say where they
// may be called from; those that run their part on wifiQueue synchronously must never be
// called on it. The Owner is called on wifiQueue (startup failures: on the thread calling
// start) and must not call back into the link from there.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "link/bytes.h"
#include "support/clock.h"
#include "support/log_function.h"
#include "support/queue.h"
#include "support/settings_store.h"
#include "support/time.h"
#include "trust/counter_floor_store.h"
#include "trust/effects.h"
#include "trust/secret_store.h"
#include "trust/trust_engine.h"
#include "wifi/approval_reply.h"
#include "wifi/network.h"

namespace kavren {

class WifiLink {
 public:
  static constexpr std::uint16_t port = kWifiUdpPort;

  // What the link reaches the outside world through. Everything here must outlive the link.
  struct Platform {
    Clock& clock;
    Queue& wifiQueue;
    Network& network;
    SettingsStore& settings;
    SecretStore& secrets;
    CounterFloorStore& counters;
  };

  // The layer above: where the phone's MIDI goes and who hears what the menu and the user
  // are to be told. Called on wifiQueue (start's failures: on start's thread), never waited
  // for by the link beyond the call itself.
  class Owner {
   public:
    // The active phone's MIDI, straight to the port, on wifiQueue while the datagram is read:
    // the hot path. The bytes are readable only during the call.
    virtual void phoneMidi(ByteView midi) = 0;
    // The listener is up (true) or failed (false); `portHolder` is the program holding the
    // port when that is why it failed, if it can be told. Before the matching log line.
    virtual void wifiListening(bool listening, const std::optional<std::string>& portHolder) = 0;
    // The Wi-Fi phone the menu shows (none: no phone); `joined` when a connection just became
    // the active phone, which then wants every light and level again.
    virtual void wifiPhone(const std::optional<std::string>& name, bool joined) = 0;
    // A phone asks to be approved; `reply` may be called from any thread, any number of times.
    virtual void askApproval(ApprovalRequest request, ApprovalReply reply) = 0;
    // Request `id` is given up.
    virtual void withdrawApproval(std::int64_t id) = 0;
    // The approved phones changed (one approved, one or all forgotten), once the stores have
    // them: approvedPhones() says the new list.
    virtual void approvedPhonesChanged() = 0;

   protected:
    ~Owner() = default;
  };

  // Nothing runs until setSelf and start. `verbose` is read on wifiQueue for every datagram.
  WifiLink(Platform platform, Owner& owner, const std::atomic<bool>& verbose, LogFunction log);
  WifiLink(const WifiLink&) = delete;
  WifiLink& operator=(const WifiLink&) = delete;

  // Every task the link leaves on a queue, and every handler it gives the network, holds it
  // through `self`, which shares the lifetime of whatever holds the link (an aliasing pointer
  // into the bridge): once that is gone, none of them runs. Once, before anything else.
  void setSelf(std::weak_ptr<WifiLink> self) { self_ = std::move(self); }

  // Loads the keys on wifiQueue (synchronously: no datagram is checked before they exist),
  // then opens and advertises the listener. `canAsk`: whether anybody can be asked to
  // approve; if not, phones keep getting wait frames. Main thread, once.
  void start(bool canAsk);
  // How often a port that could not be opened is tried again.
  static constexpr double listenRetrySeconds = 2;

  // Read from the protected store itself, not from memory; any thread.
  std::map<std::string, std::string> approvedPhones() const;
  // These run their part on wifiQueue synchronously, then wait on the calling thread until
  // the stores have written it.
  void forgetApprovedPhones();
  // The phones approved under `name`; false when none is.
  bool forgetApprovedPhone(const std::string& name);
  void saveState();

  // Mixxx's MIDI for the active phone; any thread (the work is done on wifiQueue).
  // `toBluetooth`: whether it also went to a Bluetooth phone (for the verbose log's route).
  void sendToPhone(Bytes midi, bool toBluetooth);

  // ---- Tests only ----
  // The trust engine as wifiQueue sees it; only from wifiQueue (tests in virtual time run
  // everything on one thread).
  const TrustEngine& TEST_engine() const { return engine_; }
  TrustEngine& TEST_engine() { return engine_; }
  // The id the link gave a live connection.
  std::optional<ConnectionId> TEST_connectionId(const Connection& connection) const;

 private:
  struct Wired {
    std::shared_ptr<Connection> connection;
    // While the connection's one 0.2 s notice is pending: the latest time a datagram asked
    // for. One timer per connection, however many datagrams an unserved sender sends.
    std::optional<Instant> noticeAt;
  };

  Clock& clock_;
  Queue& wifiQueue_;
  Network& network_;
  SettingsStore& settings_;      // also read by approvedPhones() and flushed by the main thread
  SecretStore& secrets_;         // likewise
  CounterFloorStore& counters_;  // likewise
  Owner& owner_;
  const std::atomic<bool>& verbose_;
  const LogFunction log_;
  std::weak_ptr<WifiLink> self_;

  TrustEngine engine_;
  Effects effects_;  // reused, so that the hot path does not allocate
  std::unordered_map<ConnectionId, Wired> connections_;
  ConnectionId nextConnectionId_ = 1;
  std::shared_ptr<Listener> listener_;
  // Opens the listener; when the port cannot be opened, says why (the first time) and tries
  // again later on wifiQueue.
  bool listen(bool first);
  std::unique_ptr<OneShotTimer> tickTimer_;  // made on wifiQueue when first needed
  std::optional<Instant> armedAt_;           // when tickTimer_ is set for

  // Waits on the calling thread (never wifiQueue) until every store has written what it holds.
  void flushStores();
  void listenerStateChanged(Listener::State state, const std::string& error);
  void accept(const std::shared_ptr<Connection>& connection);
  void received(ConnectionId id, const Connection& connection, ByteView datagram);
  void connectionStateChanged(ConnectionId id, Connection::State state);
  void toPhone(const Bytes& midi, bool toBluetooth);
  void answered(std::int64_t id, ApprovalAnswer answer);
  // Carries out what the engine asked for at `now` (its time for the call just made), then
  // arms its next tick.
  void apply(Effects& effects, Instant now);
  void apply(Effects& effects) { apply(effects, clock_.monotonicNow()); }
  void cancelUnlessKept(ConnectionId id, Instant at);
  void armNotice(ConnectionId id, const std::shared_ptr<Connection>& connection, Instant at);
  void armTick(Instant now);
};

}  // namespace kavren
