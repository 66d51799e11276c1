// Bringing Wi-Fi up, and the stores behind the trust engine: the approved phones and what the
// bridge learnt about each key live only in the protected store (SecretStore), being secrets
// shared with the phones; a copy an earlier version left in the plain settings is moved there
// at load. The reply counter holds no secret and stays in the plain settings. A window's floor
// also goes, by key id and before the MIDI of the frame that moved it leaves, to the counter
// store (CounterFloorStore), whose floors raise the stored windows at load. No key text is ever
// written to the log.
//
// The stores write behind their callers, so the engine's saves on wifiQueue cost it no disk or
// D-Bus time; `saveState` and `forgetApprovedPhones` then wait for those writes on the main
// thread. `approvedPhones` reads the store directly from any thread.
#include <string>

#include "bridge/bridge.h"
#include "link/link_v2.h"
#include "link/link_v3.h"

namespace kavren {

namespace {

using nlohmann::json;

constexpr std::string_view kServiceType = "_kavren._udp";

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

void Bridge::startWifi() {
  // The listener must not deliver a datagram before the keys it is checked against exist.
  wifiQueue.sync([this] {
    TrustEngine::Stored stored;
    stored.phones = loadProtected(settings, secrets, KeyStore::approvedPhonesName);
    stored.phonesV2 = loadProtected(settings, secrets, KeyStore::approvedPhonesV2Name);
    stored.replyCounter = settings.value(KeyStore::replyCounterName);
    stored.counterFloors = counters.load();
    engine_.setVerbose(verbose);
    engine_.setCanAsk(events_ && events_->canAsk());
    engine_.start(stored, clock.now(), clock.monotonicNow(), effects_);
    apply(effects_);
  });

  const std::weak_ptr<Bridge> weak = weak_from_this();
  auto made = network.makeListener(wifiPort);
  if (!made.listener) {
    std::string why = made.error;
    if (made.holder) {
      why += "; \u201C" + made.holder->program + "\u201D (process " + std::to_string(made.holder->pid) +
             ") uses UDP port " + std::to_string(wifiPort);
    }
    update([&](Status& status) {
      status.wifiFailed = true;
      if (made.holder) status.wifiPortHolder = made.holder->program;
    });
    log("Wi-Fi: could not start — " + why);
    return;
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
          now = self->clock.monotonicNow();
        }
        return self->engine_.heeds(from, datagram, now);
      });
  made.listener->setStateHandler([weak](Listener::State newState, const std::string& error) {
    if (auto self = weak.lock()) self->listenerStateChanged(newState, error);
  });
  made.listener->start();
  listener_ = made.listener;
}

void Bridge::saveState() {
  wifiQueue.sync([this] {
    engine_.save(clock.monotonicNow(), effects_);
    apply(effects_);
  });
  // The stores write behind the caller's back; the process may end the moment this returns.
  // Waited for here, on the caller's thread, never on wifiQueue, where MIDI would wait too.
  settings.flush();
  secrets.flush();
  counters.flush();
}

std::map<std::string, std::string> Bridge::approvedPhones() const {
  return KeyStore::phonesFrom(secrets.load(KeyStore::approvedPhonesName))
      .value_or(std::map<std::string, std::string>{});
}

void Bridge::forgetApprovedPhones() {
  wifiQueue.sync([this] {
    engine_.forget(clock.monotonicNow(), effects_);
    apply(effects_);
  });
  // The menu tells the user the phones are forgotten: make it true on disk as well.
  secrets.flush();
  settings.flush();
  counters.flush();
}

bool Bridge::forgetApprovedPhone(const std::string& name) {
  bool forgotten = false;
  wifiQueue.sync([&] {
    forgotten = engine_.forget(name, clock.monotonicNow(), effects_);
    apply(effects_);
  });
  secrets.flush();
  return forgotten;
}

}  // namespace kavren
