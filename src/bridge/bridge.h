// The one object between the phone and Mixxx: the MIDI port and the Bluetooth phone (bridge/),
// and the Wi-Fi link (wifi/wifi_link.h), which runs the trust engine on `wifiQueue` and hands
// the active phone's MIDI, its status and its approval requests up here.
//
// Threads: the MIDI side below runs on the main thread and the MIDI receive thread, except
// `phoneMidi` and the event-list buffer (wifiQueue, where the link reads the phone's datagram);
// `state_` is guarded by `lock_`, which is never held while calling out. The link's state
// belongs to wifiQueue. The bridge tells its owner what happens (`Events`: onChange, askApproval,
// withdrawApproval) only asynchronously on the main queue and never waits for it; the owner is
// given at construction, so nothing can rewire it while the bridge runs.
#pragma once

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

#include "bridge/midi_graph.h"
#include "bridge/midi_system.h"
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
#include "wifi/wifi_link.h"

namespace kavren {

class Bridge final : public std::enable_shared_from_this<Bridge>, private WifiLink::Owner {
  struct Made {
    explicit Made() = default;
  };

 public:
  // ---- Nested types -------------------------------------------------------------------

  // The snapshot the menu shows (wire/service_state.h); copied whole when read.
  using Status = BridgeStatus;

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
    // PipeWire's graph, for a Bluetooth phone that PipeWire holds rather than BlueZ's MIDI
    // plugin; none: such a phone is not seen.
    MidiGraph* graph = nullptr;
  };

  using LogFunction = kavren::LogFunction;

  // The owner's side: called only on the main queue, asynchronously, never waited for. Must
  // outlive the bridge.
  class Events {
   public:
    // The status snapshot or the approved phones changed.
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

  static constexpr std::uint16_t wifiPort = WifiLink::port;

  // ---- Construction -------------------------------------------------------------------

  // Touches neither the MIDI system nor the network; nothing runs until start(). Without
  // `events` nothing is told and no approval request is ever raised.
  static std::shared_ptr<Bridge> create(Platform platform, Events* events, LogFunction log,
                                        std::string deviceMatch = "Bluetooth");
  // Through create() only, which ties the Wi-Fi link's tasks to the bridge's lifetime.
  Bridge(Made, Platform platform, Events* events, LogFunction log, std::string deviceMatch);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // ---- Public surface -----------------------------------------------------------------

  // Creates the MIDI objects, looks for the Bluetooth phone and starts Wi-Fi. Main thread,
  // once. Throws StartError when a MIDI step fails; the later steps are then skipped.
  void start();
  Status status() const;
  // The Wi-Fi link: the approved phones, forgetting them, saving its state (wifi/wifi_link.h
  // says from where each may be called).
  WifiLink& wifi() { return link_; }
  const WifiLink& wifi() const { return link_; }

  // ---- Settings (any thread) -------------------------------------------------------------------
  // Logs every MIDI message relayed.
  std::atomic<bool> verbose{false};

  // ---- Tests only -------------------------------------------------------------------------------
  // The MIDI side as the MIDI tests read it: the objects start() made (0: not made) and the
  // Bluetooth phone's endpoints (0: none). Main thread.
  struct TEST_MidiView {
    MidiRef client;
    MidiRef virtualSource;
    MidiRef inPort;
    MidiRef outPort;
    MidiRef virtualDest;
    MidiRef phoneSource;
    MidiRef phoneDest;
    MidiRef sharedPort;  // the port PipeWire's phone is linked to (0: not made)
    // The links of the phone PipeWire holds, while it is attached through them.
    GraphLink linkFromPhone;
    GraphLink linkToPhone;
  };
  TEST_MidiView TEST_midi() const;
  // The name the log gives a MIDI object ("?" when it cannot be read).
  std::string TEST_displayName(MidiRef object) { return displayName(object); }

 private:
  static constexpr std::string_view portName = "Kavren Vuvo";

  Clock& clock_;
  Queue& mainQueue_;
  MidiSystem& midi_;
  SettingsStore& settings_;  // the readers the port remembers
  const std::string deviceMatch_;
  const LogFunction log_;
  Events* const events_;

  mutable std::mutex lock_;
  Status state_;  // under lock_

  // ---- MIDI side: main thread and the MIDI receive thread ----
  MidiRef client_ = 0;
  MidiRef inPort_ = 0;
  MidiRef outPort_ = 0;
  MidiRef virtualSource_ = 0;
  MidiRef virtualDest_ = 0;
  std::shared_ptr<class ReaderMemory> readers_;  // main queue; made by start()
  std::atomic<MidiRef> phoneSource_{0};
  // The phone's destination, or sharedPort_ while the phone is attached through PipeWire.
  std::atomic<MidiRef> phoneDest_{0};
  std::string lastBtState_;

  // ---- The Bluetooth phone PipeWire holds: main thread (sharedPort_ also the receive thread)
  MidiGraph* const graph_;
  std::atomic<MidiRef> sharedPort_{0};
  bool sharedPortFailed_ = false;
  // The phone attached through PipeWire: the ports linked, by the graph's ids, and the links.
  struct PipeWirePath {
    std::uint64_t connection = 0;
    GraphPhone phone;
    GraphId phoneOut = 0, mirrorIn = 0, mirrorOut = 0, phoneIn = 0;
    GraphLink fromPhone = 0, toPhone = 0;
    bool lit = false;  // Mixxx was asked for its lights once both links carried data
    bool refusalLogged = false;
    bool sameLinks(const PipeWirePath& other) const {
      return connection == other.connection && phone.node == other.phone.node &&
             phoneOut == other.phoneOut && mirrorIn == other.mirrorIn &&
             mirrorOut == other.mirrorOut && phoneIn == other.phoneIn;
    }
  };
  std::optional<PipeWirePath> pipeWire_;
  const std::unique_ptr<EventListBuffer> eventList_;  // wifiQueue

  // ---- Wi-Fi side: its own state, on wifiQueue ----
  WifiLink link_;

  // Status (any thread): apply `change` under the lock, then notify onChange on the main queue.
  void update(const std::function<void(Status&)>& change);
  Time now() const { return clock_.now(); }

  // MIDI start-up and Bluetooth (main thread).
  void check(int status, std::string_view label);
  // A phone became the one Mixxx talks to: Mixxx sends it every light and level again.
  void askMixxxForLights();
  void midiNotification(int messageId);
  void reattachBluetooth();
  std::string displayName(MidiRef object);
  // The phone PipeWire holds, linked to our shared port: its name, or nothing when there is
  // none to attach (pipewire_phone.cpp). Only when BlueZ made no port for a phone.
  std::optional<std::string> attachThroughPipeWire();
  // Ends the PipeWire path's links, if there are any.
  void dropPipeWire();
  // Asks Mixxx for its lights once both of the PipeWire path's links carry data.
  void lightPipeWirePhone();

  // Routing.
  void fromMixxx(const EventList& list);      // MIDI receive thread
  void fromBluetooth(const EventList& list);  // MIDI receive thread

  // What the Wi-Fi link tells the bridge (wifi/wifi_link.h). The active phone's MIDI goes
  // straight to the port (wifiQueue; routing.cpp).
  void phoneMidi(ByteView midi) override;
  void wifiListening(bool listening, const std::optional<std::string>& portHolder) override;
  void wifiPhone(const std::optional<std::string>& name, bool joined) override;
  void askApproval(ApprovalRequest request, ApprovalReply reply) override;
  void withdrawApproval(std::int64_t id) override;
  void approvedPhonesChanged() override;
};

}  // namespace kavren
