// The one object between the phone and Mixxx: the MIDI port and the Bluetooth phone (bridge/),
// and the Wi-Fi side (wifi/), which runs the trust engine (trust/trust_engine.h) on `wifiQueue`
// and carries out its effects on the network, the MIDI port and the main queue.
//
// Threads: the Wi-Fi side's state below is private and belongs to `wifiQueue`, and so does the
// event-list buffer; `state` is guarded by `lock`, which is never held while
// calling out. The bridge tells its owner what happens (`Events`: onChange, askApproval,
// withdrawApproval) only asynchronously on the main queue and never waits for it; the owner is
// given at construction, so nothing can rewire it while the bridge runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bridge/approval_reply.h"
#include "bridge/midi_system.h"
#include "link/bytes.h"
#include "support/clock.h"
#include "support/queue.h"
#include "support/settings_store.h"
#include "support/time.h"
#include "trust/effects.h"
#include "trust/counter_floor_store.h"
#include "trust/secret_store.h"
#include "trust/trust_engine.h"
#include "wifi/network.h"

namespace kavren {

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // ---- Nested types -------------------------------------------------------------------

  // The snapshot the menu shows; copied whole when read.
  struct Status {
    std::optional<std::string> wifiPhone;
    std::optional<std::string> bluetoothPhone;
    std::optional<Time> lastFromMixxx;
    // Until the listener reports, Wi-Fi is starting: neither listening nor failed.
    bool wifiListening = false;
    bool wifiFailed = false;
    // The program holding the Wi-Fi port when that is why Wi-Fi failed, if it can be told.
    std::optional<std::string> wifiPortHolder;

    bool operator==(const Status&) const = default;
  };

  using ApprovalRequest = kavren::ApprovalRequest;
  using ApprovalReply = kavren::ApprovalReply;

  // Thrown by start() only. `description` is what the menu shows, e.g.
  // "client: ALSA error -2 (No such file or directory)".
  struct StartError : std::runtime_error {
    StartError(std::string errorDomain, int status, const std::string& description)
        : std::runtime_error(description), domain(std::move(errorDomain)), code(status) {}
    std::string domain;
    int code;
  };

  // What the bridge reaches the outside world through. Everything here must outlive the
  // bridge. In tests the clock and queues run in virtual time.
  struct Platform {
    Clock& clock;
    Queue& mainQueue;
    Queue& wifiQueue;
    MidiSystem& midi;
    Network& network;
    SettingsStore& settings;
    SecretStore& secrets;
    CounterFloorStore& counters;
  };

  using LogFunction = std::function<void(std::string_view)>;

  // The owner's side: called only on the main queue, asynchronously, never waited for. Must
  // outlive the bridge.
  class Events {
   public:
    // The status snapshot changed.
    virtual void onChange() = 0;
    // A phone asks to be approved. `reply` may be called from any thread and any number of
    // times; only the first answer for the open request counts, and none after a withdrawal.
    virtual void askApproval(ApprovalRequest request, ApprovalReply reply) = 0;
    // The bridge gave request `id` up (the phone stopped asking, or its pairing ended).
    virtual void withdrawApproval(std::int64_t id) = 0;
    // Read once at start: an owner with nobody to ask is never asked, and phones keep getting
    // wait frames.
    virtual bool canAsk() const { return true; }

   protected:
    ~Events() = default;
  };

  // ---- Constants ----------------------------------------------------------------------

  static constexpr std::string_view portName = "Kavren Vuvo";
  static constexpr std::uint16_t wifiPort = 21928;
  // ---- Construction -------------------------------------------------------------------

  // Touches neither the MIDI system nor the network; nothing runs until start(). Without
  // `events` nothing is told and no approval request is ever raised.
  static std::shared_ptr<Bridge> create(Platform platform, Events* events, LogFunction log,
                                        std::string deviceMatch = "Bluetooth");
  Bridge(Platform platform, Events* events, LogFunction log, std::string deviceMatch);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // ---- Public surface -----------------------------------------------------------------

  // Creates the MIDI objects, looks for the Bluetooth phone and starts Wi-Fi. Main thread,
  // once. Throws StartError when a MIDI step fails; the later steps are then skipped.
  void start();
  Status status() const;
  // Read from the protected store itself, not from memory; any thread.
  std::map<std::string, std::string> approvedPhones() const;
  // Both run their part on wifiQueue synchronously, then wait on the calling thread (the main
  // thread, never wifiQueue) until the stores have written it.
  void forgetApprovedPhones();
  // The phones approved under `name`; false when none is.
  bool forgetApprovedPhone(const std::string& name);
  void saveState();

  // Event lists and text forms (no instance needed).
  static Bytes bytes(const EventList& list);
  static std::string describe(const EventList& list);
  // `describe` of a list, from the bytes `bytes` gave for it.
  static std::string describeBytes(ByteView bytes);

  // ---- Settings (any thread) -------------------------------------------------------------------
  // Logs every MIDI message relayed.
  std::atomic<bool> verbose{false};
  // Where the approval prompt appears, as the "asks to connect" log line names it ("in the tray
  // menu", "in the terminal", ...): it follows the front ends that are attached.
  void setApprovalWhere(std::string where);

  // ---- Tests only -------------------------------------------------------------------------------
  // The trust engine as wifiQueue sees it, read-only; only from wifiQueue (tests in virtual time
  // run everything on one thread).
  const TrustEngine& TEST_engine() const { return engine_; }
  TrustEngine& TEST_engine() { return engine_; }
  // The id the Wi-Fi side gave a live connection.
  std::optional<ConnectionId> TEST_connectionId(const Connection& connection) const;

  // ---- MIDI side: main thread and the MIDI receive thread ------------------------------------
  // Public for the MIDI tests; no Wi-Fi or trust state lives here.
  Clock& clock;
  Queue& mainQueue;
  MidiSystem& midi;
  const std::string deviceMatch;
  const LogFunction log;
  mutable std::mutex lock;
  Status state;
  MidiRef client = 0;
  MidiRef inPort = 0;
  MidiRef outPort = 0;
  MidiRef virtualSource = 0;
  MidiRef virtualDest = 0;
  std::shared_ptr<class ReaderMemory> readers;  // main queue; made by start()
  std::atomic<MidiRef> phoneSource{0};
  std::atomic<MidiRef> phoneDest{0};
  std::string lastBtState;
  const std::unique_ptr<EventListBuffer> eventList;  // wifiQueue

  // Status (any thread): apply `change` under the lock, then notify onChange on the main queue.
  void update(const std::function<void(Status&)>& change);
  Time now() const { return clock.now(); }

  // MIDI start-up and Bluetooth (main thread).
  void check(int status, std::string_view label);
  // A phone became the one Mixxx talks to: Mixxx sends it every light and level again.
  void askMixxxForLights();
  void midiNotification(int messageId);
  void reattachBluetooth();
  std::string displayName(MidiRef object);

  // Routing.
  void fromMixxx(const EventList& list);      // MIDI receive thread
  void fromBluetooth(const EventList& list);  // MIDI receive thread
  // The active Wi-Fi phone's MIDI, straight to the port (wifiQueue).
  void inject(ByteView bytes);

 private:
  Events* const events_;

  // ---- Wi-Fi side: wifiQueue only --------------------------------------------------------------
  Queue& wifiQueue;
  Network& network;
  SettingsStore& settings;  // also read by approvedPhones() and flushed by the main thread
  SecretStore& secrets;     // likewise
  CounterFloorStore& counters;  // likewise
  TrustEngine engine_;
  Effects effects_;  // reused, so that the hot path does not allocate
  struct Wired {
    std::shared_ptr<Connection> connection;
    // While the connection's one 0.2 s notice is pending: the latest time a datagram asked
    // for. One timer per connection, however many datagrams an unserved sender sends.
    std::optional<Instant> noticeAt;
  };
  std::unordered_map<ConnectionId, Wired> connections_;
  ConnectionId nextConnectionId_ = 1;
  std::shared_ptr<Listener> listener_;
  std::unique_ptr<OneShotTimer> tickTimer_;  // made on wifiQueue when first needed
  std::optional<Instant> armedAt_;  // when tickTimer_ is set for

  void startWifi();  // main thread; loads the keys on wifiQueue
  void listenerStateChanged(Listener::State state, const std::string& error);
  void accept(const std::shared_ptr<Connection>& connection);
  void received(ConnectionId id, const Connection& connection, ByteView datagram);
  void connectionStateChanged(ConnectionId id, Connection::State state);
  void toWifi(Bytes midi, MidiRef bluetoothDest);
  // Carries out what the engine asked for at `now` (its time for the call just made), then
  // arms its next tick.
  void apply(Effects& effects, Instant now);
  void apply(Effects& effects) { apply(effects, clock.monotonicNow()); }
  void cancelUnlessKept(ConnectionId id, Instant at);
  void armNotice(ConnectionId id, const std::shared_ptr<Connection>& connection, Instant at);
  void armTick(Instant now);
};

}  // namespace kavren
