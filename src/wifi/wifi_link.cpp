// The stores behind the trust engine: the approved phones and what the link learnt about each
// key live only in the protected store (SecretStore), being secrets shared with the phones; a
// copy an earlier version left in the plain settings is moved there at load. The reply counter
// holds no secret and stays in the plain settings. A window's floor also goes, by key id and
// before the MIDI of the frame that moved it leaves, to the counter store (CounterFloorStore),
// whose floors raise the stored windows at load. No key text is ever written to the log.
//
// The stores write behind their callers, so the engine's saves on wifiQueue cost it no disk or
// D-Bus time; `saveState` and `forgetApprovedPhones` then wait for those writes on the calling
// thread. `approvedPhones` reads the store directly from any thread.
#include "wifi/wifi_link.h"

#include <openssl/rand.h>

#include <string>

#include "link/link_v2.h"
#include "link/link_v3.h"
#include "link/midi_text.h"

namespace kavren {

namespace {

using nlohmann::json;

constexpr std::string_view kServiceType = "_kavren._udp";

double secondsUntil(Instant from, Instant at) {
  return at > from ? secondsBetween(from, at) : 0.0;
}

std::uint16_t randomSequence() {
  std::uint8_t bytes[2] = {0, 0};
  // A failing random source only makes the first sequence number predictable, which the
  // phone does not rely on; keep going with what we have.
  (void)RAND_bytes(bytes, sizeof bytes);
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// One approved-phone dictionary. An earlier version kept them in the plain settings: a
// dictionary still found there is the one read, and it moves into the protected store. The
// plain copy is dropped only once the store gives it back, so a store that quietly failed to
// write cannot cost the user their approved phones.
std::optional<json> loadProtected(SettingsStore& settings, SecretStore& secrets,
                                  std::string_view name) {
  std::optional<json> plain = settings.value(name);
  if (!plain || !plain->is_object()) return secrets.load(name);
  secrets.save(name, *plain);
  // The stores write behind, each on its own thread: without this wait the plain copy could
  // leave the disk before the protected one reaches it. Once in a lifetime, and before the
  // listener opens, so no MIDI waits for it.
  secrets.flush();
  if (secrets.load(name) == plain) settings.remove(name);
  return plain;
}

}  // namespace

WifiLink::WifiLink(Platform platform, Owner& owner, const std::atomic<bool>& verbose,
                   LogFunction log)
    : clock_(platform.clock),
      wifiQueue_(platform.wifiQueue),
      network_(platform.network),
      settings_(platform.settings),
      secrets_(platform.secrets),
      counters_(platform.counters),
      owner_(owner),
      verbose_(verbose),
      log_(std::move(log)),
      engine_(randomSequence()) {
  // Room for what one datagram asks for, so that the hot path never grows it.
  effects_.reserve(32);
}

// ---- Bringing Wi-Fi up (main thread) ----------------------------------------------------------

void WifiLink::start(bool canAsk) {
  // The listener must not deliver a datagram before the keys it is checked against exist.
  wifiQueue_.sync([this, canAsk] {
    TrustEngine::Stored stored;
    stored.phones = loadProtected(settings_, secrets_, KeyStore::approvedPhonesName);
    stored.phonesV2 = loadProtected(settings_, secrets_, KeyStore::approvedPhonesV2Name);
    stored.replyCounter = settings_.value(KeyStore::replyCounterName);
    stored.counterFloors = counters_.load();
    engine_.setVerbose(verbose_);
    engine_.setCanAsk(canAsk);
    engine_.start(stored, clock_.now(), clock_.monotonicNow(), effects_);
    apply(effects_);
  });

  listen(true);
}

bool WifiLink::listen(bool first) {
  const std::weak_ptr<WifiLink> weak = self_;
  auto made = network_.makeListener(port);
  if (!made.listener) {
    if (first) {
      std::string why = made.error;
      if (made.holder) {
        why += "; " + portHolderText(*made.holder, ownLoginSession()) + " uses UDP port " +
               std::to_string(port);
      }
      owner_.wifiListening(
          false, made.holder ? std::optional<std::string>(made.holder->program) : std::nullopt);
      log_("Wi-Fi: could not start — " + why + ". Kavren Vuvo listens as soon as it is free.");
    }
    // Watched, not given up: the port is tried again until the program holding it lets go,
    // without a restart.
    wifiQueue_.asyncAfter(listenRetrySeconds, [weak] {
      if (auto self = weak.lock()) self->listen(false);
    });
    return false;
  }
  made.listener->setService({std::string(kServiceType),
                             {{std::string(LinkV2::txtKey), std::string(LinkV2::txtVersion)},
                              {std::string(LinkV3::txtKey), std::string(LinkV3::txtVersion)}}});
  made.listener->setNewConnectionHandler([weak](std::shared_ptr<Connection> connection) {
    if (auto self = weak.lock()) self->accept(connection);
  });
  // A sender without a connection gets one only when the engine would do anything with its
  // datagram, so that a flood from forged addresses costs the phone nothing.
  made.listener->setStrangerScreen(
      [weak, lastRead = std::uint64_t{0}, now = Instant{}](const Endpoint& from, ByteView datagram,
                                                           std::uint64_t read) mutable {
        auto self = weak.lock();
        if (!self) return false;
        // One clock reading for the datagrams of one receive.
        if (read != lastRead) {
          lastRead = read;
          now = self->clock_.monotonicNow();
        }
        return self->engine_.heeds(from, datagram, now);
      });
  made.listener->setStateHandler([weak](Listener::State newState, const std::string& error) {
    if (auto self = weak.lock()) self->listenerStateChanged(newState, error);
  });
  made.listener->start();
  listener_ = made.listener;
  return true;
}

// ---- The stores (main thread, or any thread for reading) -------------------------------------

void WifiLink::saveState() {
  wifiQueue_.sync([this] {
    engine_.save(clock_.monotonicNow(), effects_);
    apply(effects_);
  });
  // The process may end the moment this returns.
  flushStores();
}

void WifiLink::flushStores() {
  // The stores write behind the caller's back. Waited for here, on the caller's thread, never on
  // wifiQueue, where MIDI would wait too.
  settings_.flush();
  secrets_.flush();
  counters_.flush();
}

std::map<std::string, std::string> WifiLink::approvedPhones() const {
  return KeyStore::phonesFrom(secrets_.load(KeyStore::approvedPhonesName))
      .value_or(std::map<std::string, std::string>{});
}

void WifiLink::forgetApprovedPhones() {
  wifiQueue_.sync([this] {
    engine_.forget(clock_.monotonicNow(), effects_);
    apply(effects_);
  });
  // The menu tells the user the phones are forgotten: make it true on disk as well.
  flushStores();
}

bool WifiLink::forgetApprovedPhone(const std::string& name) {
  bool forgotten = false;
  wifiQueue_.sync([&] {
    forgotten = engine_.forget(name, clock_.monotonicNow(), effects_);
    apply(effects_);
  });
  secrets_.flush();
  return forgotten;
}

// ---- Any thread, handed to wifiQueue ---------------------------------------------------------

void WifiLink::sendToPhone(Bytes midi, bool toBluetooth) {
  wifiQueue_.async([weak = self_, midi = std::move(midi), toBluetooth] {
    if (auto self = weak.lock()) self->toPhone(midi, toBluetooth);
  });
}

// ---- wifiQueue --------------------------------------------------------------------------------

void WifiLink::listenerStateChanged(Listener::State listenerState, const std::string& error) {
  switch (listenerState) {
    // The status changes before the line is logged: whoever reads the status after reading
    // the line finds it agreeing. (The log's rotation looks for this line: log.h.)
    case Listener::State::ready:
      owner_.wifiListening(true, std::nullopt);
      log_("Wi-Fi: listening on UDP " + std::to_string(port) + " (" + std::string(kServiceType) +
           ", protocol v" + std::string(LinkV3::txtVersion) + ", v2 and legacy phones too)");
      break;
    case Listener::State::failed:
      owner_.wifiListening(false, std::nullopt);
      log_("Wi-Fi: listener failed — " + error);
      break;
    default:
      break;
  }
}

void WifiLink::accept(const std::shared_ptr<Connection>& connection) {
  const ConnectionId id = nextConnectionId_++;
  connections_.emplace(id, Wired{connection, std::nullopt});
  connection->setStateHandler(
      [weak = self_, id](Connection::State connectionState, const std::string&) {
        if (auto self = weak.lock()) self->connectionStateChanged(id, connectionState);
      });
  connection->start();
  // One handler for the connection's life, so that a datagram costs no allocation. It holds
  // the connection weakly: it must not keep a cancelled connection alive. After an error the
  // connection stops calling it; its state handler deals with closing and failures.
  connection->receiveEach(
      [weak = self_, id,
       weakConnection = std::weak_ptr<Connection>(connection)](ByteView datagram) {
        auto self = weak.lock();
        auto live = weakConnection.lock();
        if (self && live) self->received(id, *live, datagram);
      });
}

void WifiLink::received(ConnectionId id, const Connection& connection, ByteView datagram) {
  engine_.setVerbose(verbose_.load(std::memory_order_relaxed));
  // One clock reading per datagram: in a virtual machine a reading can cost as much as the
  // rest of a ping's handling.
  const Instant now = clock_.monotonicNow();
  engine_.onDatagram(id, connection.endpoint(), datagram, now, effects_);
  apply(effects_, now);
}

void WifiLink::connectionStateChanged(ConnectionId id, Connection::State connectionState) {
  if (connectionState != Connection::State::failed &&
      connectionState != Connection::State::cancelled)
    return;
  engine_.onConnectionClosed(id, clock_.monotonicNow(), effects_);
  apply(effects_);
  connections_.erase(id);
}

void WifiLink::toPhone(const Bytes& midi, bool toBluetooth) {
  const Instant t = clock_.monotonicNow();
  if (verbose_) {
    const std::string description = describeMidi(midi);
    if (!description.empty()) {
      std::string route;
      if (toBluetooth) route = "Bluetooth";
      if (engine_.alive(t)) route += route.empty() ? "Wi-Fi" : " + Wi-Fi";
      if (route.empty()) route = "dropped: no phone";
      log_("Mixxx \u2192 phone  " + description + "  (" + route + ")");
    }
  }
  engine_.onMixxx(midi, toBluetooth, t, effects_);
  apply(effects_);
}

void WifiLink::answered(std::int64_t id, ApprovalAnswer answer) {
  engine_.onAnswer(id, answer, clock_.monotonicNow(), effects_);
  apply(effects_);
}

std::optional<ConnectionId> WifiLink::TEST_connectionId(const Connection& connection) const {
  for (const auto& [id, wired] : connections_)
    if (wired.connection.get() == &connection) return id;
  return std::nullopt;
}

void WifiLink::apply(Effects& effects, Instant now) {
  // Applying may call back into the link (a connection's handlers run later, on this queue,
  // never inside these calls), but never into this buffer: take it over for the loop.
  Effects pending;
  pending.swap(effects);
  const std::weak_ptr<WifiLink> weak = self_;
  auto connectionOf = [this](ConnectionId id) -> Connection* {
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second.connection.get();
  };

  // The phone's MIDI leaves first, in order, straight from the datagram (the views are valid
  // until this returns): replies, log lines and the status come after it. The floor a frame
  // moved is recorded before its MIDI leaves, so a kill between the two cannot let a replay of
  // a frame Mixxx already has through after the restart.
  bool phonesChanged = false;
  for (const Effect& e : pending) {
    if (const auto* midiOut = std::get_if<effect::ToMixxx>(&e)) {
      owner_.phoneMidi(midiOut->midi);
    } else if (const auto* floor = std::get_if<effect::RecordFloor>(&e)) {
      counters_.record(floor->keyId, floor->floor);
    }
  }

  for (Effect& e : pending) {
    if (auto* send = std::get_if<effect::Send>(&e)) {
      if (auto c = connectionOf(send->connection)) c->send(send->bytes);
    } else if (auto* again = std::get_if<effect::SendAgain>(&e)) {
      wifiQueue_.asyncAfter(secondsUntil(now, again->at), [weak, id = again->connection,
                                                           frame = std::move(again->bytes)] {
        auto self = weak.lock();
        if (!self || !self->engine_.isActive(id)) return;
        if (auto it = self->connections_.find(id); it != self->connections_.end())
          it->second.connection->send(frame);
      });
    } else if (auto* cancel = std::get_if<effect::Cancel>(&e)) {
      if (auto c = connectionOf(cancel->connection)) c->cancel();
    } else if (auto* later = std::get_if<effect::CancelUnlessKept>(&e)) {
      cancelUnlessKept(later->connection, later->at);
    } else if (std::holds_alternative<effect::ToMixxx>(e) ||
               std::holds_alternative<effect::RecordFloor>(e)) {
      continue;  // done above
    } else if (auto* line = std::get_if<effect::Log>(&e)) {
      log_(line->line);
    } else if (auto* ask = std::get_if<effect::Ask>(&e)) {
      // The reply may come from any thread and any number of times; it only hands the answer
      // to wifiQueue, where the engine keeps the first one for the open request.
      ApprovalReply reply = [weak, id = ask->request.id](ApprovalAnswer answer) {
        auto self = weak.lock();
        if (!self) return;
        self->wifiQueue_.async([weak, id, answer] {
          if (auto link = weak.lock()) link->answered(id, answer);
        });
      };
      owner_.askApproval(std::move(ask->request), std::move(reply));
    } else if (auto* withdraw = std::get_if<effect::Withdraw>(&e)) {
      owner_.withdrawApproval(withdraw->id);
    } else if (auto* phone = std::get_if<effect::WifiPhone>(&e)) {
      owner_.wifiPhone(phone->name, phone->joined);
    } else if (auto* secret = std::get_if<effect::SaveSecret>(&e)) {
      secrets_.save(secret->name, secret->value);
      phonesChanged = phonesChanged || secret->name == KeyStore::approvedPhonesName;
    } else if (auto* setting = std::get_if<effect::SaveSetting>(&e)) {
      settings_.setValue(setting->name, setting->value);
    } else if (auto* removed = std::get_if<effect::RemoveStored>(&e)) {
      secrets_.remove(removed->name);
      // A plain copy that could not be moved at load would bring the phones back at the next
      // start.
      settings_.remove(removed->name);
      phonesChanged = phonesChanged || removed->name == KeyStore::approvedPhonesName;
    } else if (std::holds_alternative<effect::ForgetFloors>(e)) {
      counters_.forgetAll();
    }
  }
  pending.clear();
  if (phonesChanged) owner_.approvedPhonesChanged();
  // Give the grown buffer back unless something was appended meanwhile.
  if (effects.empty()) effects.swap(pending);
  armTick(now);
}

void WifiLink::cancelUnlessKept(ConnectionId id, Instant at) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Wired& wired = it->second;
  if (wired.noticeAt) {
    // Pending already: the notice is looked at again when it is due, not a timer per datagram.
    if (at > *wired.noticeAt) wired.noticeAt = at;
    return;
  }
  wired.noticeAt = at;
  armNotice(id, wired.connection, at);
}

void WifiLink::armNotice(ConnectionId id, const std::shared_ptr<Connection>& connection,
                         Instant at) {
  // The task holds the connection itself: it is cancelled even if it left the table.
  wifiQueue_.asyncAfter(secondsUntil(clock_.monotonicNow(), at),
                        [weak = self_, id, c = connection, at] {
                          auto self = weak.lock();
                          if (!self) return;
                          auto it = self->connections_.find(id);
                          Wired* wired = it == self->connections_.end() ? nullptr : &it->second;
                          if (!self->engine_.keeps(id)) {
                            if (wired) wired->noticeAt.reset();
                            c->cancel();
                            return;
                          }
                          // Kept for now: a datagram that came since, while it was not kept,
                          // gave it a later notice.
                          if (!wired || !wired->noticeAt) return;
                          if (*wired->noticeAt > at) {
                            self->armNotice(id, c, *wired->noticeAt);
                          } else {
                            wired->noticeAt.reset();
                          }
                        });
}

void WifiLink::armTick(Instant now) {
  // Set only while something can expire: an idle link does not wake up. Each datagram from
  // the phone moves its silence deadline later; moving the timer along each time would cost a
  // system call per frame, so it is moved only when it would otherwise fire within half of the
  // three silent seconds. A phone that pings or plays then never wakes the thread for nothing.
  const std::optional<Instant> deadline = engine_.nextDeadline();
  if (!deadline) {
    if (armedAt_) tickTimer_->stop();
    armedAt_.reset();
    return;
  }
  constexpr std::chrono::milliseconds kMoveWithin{1500};
  if (armedAt_ &&
      (*armedAt_ == *deadline || (*deadline > *armedAt_ && *armedAt_ - now > kMoveWithin)))
    return;
  if (!tickTimer_) {
    tickTimer_ = wifiQueue_.oneShot([weak = self_] {
      auto self = weak.lock();
      if (!self) return;
      self->armedAt_.reset();
      self->engine_.onTick(self->clock_.monotonicNow(), self->effects_);
      self->apply(self->effects_);
    });
  }
  armedAt_ = deadline;
  tickTimer_->setAfter(secondsUntil(now, *deadline));
}

}  // namespace kavren
