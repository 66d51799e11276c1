// The one object between the phone and Mixxx: the MIDI port and the Bluetooth phone, the UDP
// listener and the active Wi-Fi phone, and all phone trust state. Its member functions are
// defined in the folder of the subsystem they belong to (bridge/, wifi/, trust/).
//
// Threads: Wi-Fi and trust fields belong to `wifiQueue` and are touched nowhere else; the
// event-list buffer belongs to `injectQueue`; `state` is guarded by `lock`, which is never
// held while calling out. The bridge calls the user interface (onChange, askApproval,
// withdrawApproval) only asynchronously on the main queue and never waits for it.
//
// Fields are public so that tests can set up and inspect every step; outside tests only the
// members in the "Public surface" section are used.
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

#include "bridge/midi_system.h"
#include "link/bytes.h"
#include "link/counter_window.h"
#include "link/private_key.h"
#include "support/clock.h"
#include "support/queue.h"
#include "support/settings_store.h"
#include "support/time.h"
#include "trust/secret_store.h"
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
    bool wifiListening = false;

    bool operator==(const Status&) const = default;
  };

  // A phone asking to be approved, as the user interface sees it.
  struct ApprovalRequest {
    std::int64_t id = 0;
    std::string name;
    std::string host;
    std::optional<std::string> code;  // four digits, for pairing requests only
  };
  using ApprovalReply = std::function<void(bool allow)>;

  // The bridge's record of the one open request.
  struct Pending {
    std::int64_t id = 0;
    std::string host;
    Time asked;
  };

  // What the bridge knows about one approved key.
  struct KeyState {
    bool signs = false;
    bool replies = false;
    CounterWindow window;
    bool dirty = false;
  };

  // A connection admitted for unsigned traffic; the entry keeps the connection alive.
  struct LegacyAuth {
    std::shared_ptr<Connection> conn;
    std::string key;
    Time seen;
  };

  // One v3 pairing exchange, one per host.
  struct PairSession {
    std::array<std::uint8_t, 32> commit{};
    PrivateKey priv;
    std::array<std::uint8_t, 65> linkPub{};
    std::optional<std::string> key;
    std::optional<std::string> code;
    std::string name;
    std::optional<std::int64_t> requestId;
    std::optional<Time> approvedUntil;
    Time lastSeen;
  };

  struct Handoff {
    std::string key;
    Time until;
  };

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
    Queue& injectQueue;
    MidiSystem& midi;
    Network& network;
    SettingsStore& settings;
    SecretStore& secrets;
  };

  using LogFunction = std::function<void(std::string_view)>;

  // ---- Constants ----------------------------------------------------------------------

  static constexpr std::string_view portName = "Kavren Vuvo";
  static constexpr std::uint16_t wifiPort = 21928;
  static constexpr double handoffSeconds = 60;
  static constexpr double approvalTimeout = 120;
  static constexpr double waitReplyInterval = 0.4;
  static constexpr double counterSaveInterval = 2;
  // Further time rules of the Wi-Fi side, named once here.
  static constexpr double aliveSeconds = 3;
  static constexpr double refusedLogInterval = 10;
  static constexpr double legacyIdleSeconds = 30;
  static constexpr double sessionIdleSeconds = 180;
  static constexpr double waitReplyKeepSeconds = 10;
  static constexpr double unservedGraceSeconds = 0.2;
  static constexpr double repeatDelaySeconds = 0.008;
  static constexpr double denialSeconds = 60;
  static constexpr double approvalValiditySeconds = 60;
  static constexpr double recheckSeconds = 30;
  static constexpr double stillAskingSeconds = 5;
  static constexpr std::size_t maxLegacyConnections = 64;
  static constexpr std::size_t maxPairSessions = 32;
  static constexpr std::int32_t sourceUniqueId = 0x4B766E41;  // 'KvnA'
  static constexpr std::int32_t destUniqueId = 0x4B766E42;    // 'KvnB'

  // ---- Construction -------------------------------------------------------------------

  // Touches neither the MIDI system nor the network; nothing runs until start().
  static std::shared_ptr<Bridge> create(Platform platform, LogFunction log,
                                        std::string deviceMatch = "Bluetooth");
  Bridge(Platform platform, LogFunction log, std::string deviceMatch);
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
  void saveState();

  // Event lists and text forms (no instance needed).
  static Bytes bytes(const EventList& list);
  static std::string describe(const EventList& list);
  // `describe` of a list, from the bytes `bytes` gave for it.
  static std::string describeBytes(ByteView bytes);
  // The address of an address-and-port endpoint; none for any other kind.
  static std::optional<std::string> host(const Endpoint& endpoint);
  // The host by which per-phone maps are keyed: host(of:) or, failing that, the endpoint text.
  static std::string hostKey(const Connection& connection);
  static std::string cleanName(ByteView bytes);

  // ---- Platform ------------------------------------------------------------------------
  Clock& clock;
  Queue& mainQueue;
  MidiSystem& midi;
  Network& network;
  SettingsStore& settings;
  SecretStore& secrets;

  // ---- Fields, in declaration order ----------------------------------------------------
  bool verbose = false;
  std::function<void()> onChange;
  const std::string deviceMatch;
  const LogFunction log;
  mutable std::mutex lock;
  Status state;
  MidiRef client = 0;
  MidiRef inPort = 0;
  MidiRef outPort = 0;
  MidiRef virtualSource = 0;
  MidiRef virtualDest = 0;
  std::atomic<MidiRef> phoneSource{0};
  std::atomic<MidiRef> phoneDest{0};
  std::string lastBtState;
  const std::unique_ptr<EventListBuffer> eventList;
  Queue& wifiQueue;
  Queue& injectQueue;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<Connection> wifiPeer;
  Time wifiPeerSeen = kDistantPast;
  std::string wifiPeerName;
  std::optional<std::string> wifiPeerKey;
  bool wifiPeerSigned = false;
  bool wifiPeerReplies = false;
  std::uint16_t wifiSeq = 0;  // drawn at random by the constructor
  std::array<std::int64_t, 256> seenSeqs;
  std::int64_t seenNext = 0;
  std::unique_ptr<RepeatingTimer> wifiWatchdog;
  std::unordered_map<const Connection*, LegacyAuth> legacyAuthed;
  std::map<std::string, std::string> phones;
  std::unordered_map<std::uint32_t, std::string> keyById;
  std::map<std::string, KeyState> keyStates;
  Time lastCounterSave = kDistantPast;
  std::optional<Pending> pendingApproval;
  std::int64_t nextApprovalId = 1;
  std::map<std::string, Time> deniedUntil;
  std::map<std::string, Handoff> handoff;
  std::map<std::string, Time> lastWaitReply;
  Time lastRejectLog = kDistantPast;
  std::map<std::string, PairSession> sessions;
  std::uint64_t replyCounter = 0;
  std::uint64_t replyCounterSaved = 0;
  std::function<void(ApprovalRequest, ApprovalReply)> askApproval;
  std::function<void(std::int64_t)> withdrawApproval;
  Time lastRefusedLog = kDistantPast;
  // Where the approval prompt appears, as the "asks to connect" log line names it; the
  // headless shell sets "in the terminal".
  std::string approvalWhere = "in the tray menu";

  // ---- Internal operations --------------------------------------------------------------
  // Each runs on the context named; public so tests can drive one step at a time.

  // Status (any thread): apply `change` under the lock, then notify onChange on the main queue.
  void update(const std::function<void(Status&)>& change);
  Time now() const { return clock.now(); }

  // MIDI start-up and Bluetooth (main thread).
  void check(int status, std::string_view label);
  void midiNotification(int messageId);
  void reattachBluetooth();
  std::string displayName(MidiRef object);

  // Routing.
  void fromMixxx(const EventList& list);      // MIDI receive thread
  void fromBluetooth(const EventList& list);  // MIDI receive thread
  void serveMidi(std::int64_t seq, ByteView midi);  // wifiQueue
  void inject(const Bytes& bytes);            // injectQueue

  // Wi-Fi listener, connections and dispatch (wifiQueue unless noted).
  void startWifi();  // main thread
  void listenerStateChanged(Listener::State state, const std::string& error);
  void accept(const std::shared_ptr<Connection>& connection);
  void connectionStateChanged(const std::shared_ptr<Connection>& connection,
                              Connection::State state);
  void receive(const std::shared_ptr<Connection>& connection);
  void handleDatagram(ByteView bytes, const std::shared_ptr<Connection>& connection);

  // Active phone (wifiQueue).
  bool alive() const;  // the active phone's last accepted datagram is under 3 s old
  bool takeOver(const std::shared_ptr<Connection>& connection);
  bool lockedOut(const Connection& connection, const std::string& host);
  void dropPeer(std::string_view reason);
  void watchdog();
  void sendMidiToWifi(const Bytes& midi);

  // Key store (wifiQueue).
  void loadKeys();
  void saveKeyStates();
  void rebuildKeyIds();
  void storeApprovedPhones();

  // Legacy phones (wifiQueue).
  void handleLegacy(ByteView data, const std::shared_ptr<Connection>& connection);
  void authorizeLegacy(const std::shared_ptr<Connection>& connection, const std::string& key);
  struct ParsedPing {
    ByteView name;
    std::optional<std::string> key;
  };
  static ParsedPing parsePing(ByteView data);
  static bool isKey(const std::optional<std::string>& text);

  // Signed traffic and pairing (wifiQueue).
  void handleSigned(ByteView data, const std::shared_ptr<Connection>& connection);
  void handlePairing(ByteView data, const std::shared_ptr<Connection>& connection);
  void endSession(const std::string& host, const PairSession& session);
  void sendPairReply(Connection& connection, const std::string& host, const PairSession& session);

  // Approvals (wifiQueue).
  std::optional<std::string> pairingPing(ByteView name, const std::shared_ptr<Connection>& connection);
  std::optional<std::int64_t> startRequest(const std::string& name, const std::string& host,
                                           const std::optional<std::string>& code);
  void answer(std::int64_t id, bool allow, const std::string& name, const std::string& host);
  void expireApproval(std::int64_t id, double afterSeconds);
  bool mayReply(const std::string& host);
  void sendWait(Connection& connection);

  // Pongs, names and refusals (wifiQueue).
  void servePing(Connection& connection, ByteView t, ByteView name,
                 const std::optional<std::string>& pongKey,
                 const std::optional<std::string>& replyKey);
  void logRejected(std::string_view message);
};

}  // namespace kavren
