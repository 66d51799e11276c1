// The Wi-Fi side: the layer that runs the trust engine on wifiQueue and carries out its
// effects. It brings the listener up (advertised over DNS-SD with the protocol generations it
// speaks), gives every connection an id and its receive loop, hands datagrams, closings,
// answers, MIDI from Mixxx and timer ticks to the engine, and applies what comes back: datagrams
// and their 8 ms repeats, cancellations now or after the 0.2 s notice, MIDI to the port (on this
// thread, before anything else the datagram asked for), log lines, the user interface's hooks on
// the main queue, the menu's status and the stores.
// Runs on wifiQueue, except startWifi (main thread). Never retries a listener that failed.
// Never decides anything about trust here: the engine does.
#include <string>

#include "bridge/bridge.h"
#include "link/link_v2.h"
#include "link/link_v3.h"

namespace kavren {

namespace {

constexpr std::string_view kServiceType = "_kavren._udp";

double secondsUntil(Instant from, Instant at) {
  return at > from ? secondsBetween(from, at) : 0.0;
}

}  // namespace

void Bridge::listenerStateChanged(Listener::State listenerState, const std::string& error) {
  switch (listenerState) {
    // The status changes before the line is logged: whoever reads the status after reading
    // the line finds it agreeing. (The log's rotation looks for this line: log.h.)
    case Listener::State::ready:
      update([](Status& status) {
        status.wifiListening = true;
        status.wifiFailed = false;
      });
      log("Wi-Fi: listening on UDP " + std::to_string(wifiPort) + " (" + std::string(kServiceType) +
          ", protocol v" + std::string(LinkV3::txtVersion) + ", v2 and legacy phones too)");
      break;
    case Listener::State::failed:
      update([](Status& status) {
        status.wifiListening = false;
        status.wifiFailed = true;
      });
      log("Wi-Fi: listener failed — " + error);
      break;
    default:
      break;
  }
}

void Bridge::accept(const std::shared_ptr<Connection>& connection) {
  const ConnectionId id = nextConnectionId_++;
  connections_.emplace(id, Wired{connection, std::nullopt});
  connection->setStateHandler([weak = weak_from_this(), id](Connection::State connectionState,
                                                            const std::string&) {
    if (auto self = weak.lock()) self->connectionStateChanged(id, connectionState);
  });
  connection->start();
  // One handler for the connection's life, so that a datagram costs no allocation. It holds
  // the connection weakly: it must not keep a cancelled connection alive. After an error the
  // connection stops calling it; its state handler deals with closing and failures.
  connection->receiveEach(
      [weak = weak_from_this(), id, weakConnection = std::weak_ptr<Connection>(connection)](
          ByteView datagram) {
        auto self = weak.lock();
        auto live = weakConnection.lock();
        if (self && live) self->received(id, *live, datagram);
      });
}

void Bridge::setApprovalWhere(std::string where) {
  wifiQueue.async([weak = weak_from_this(), where = std::move(where)]() mutable {
    if (auto self = weak.lock()) self->engine_.setApprovalWhere(std::move(where));
  });
}

void Bridge::received(ConnectionId id, const Connection& connection, ByteView datagram) {
  engine_.setVerbose(verbose.load(std::memory_order_relaxed));
  // One clock reading per datagram: in a virtual machine a reading can cost as much as the
  // rest of a ping's handling.
  const Instant now = clock.monotonicNow();
  engine_.onDatagram(id, connection.endpoint(), datagram, now, effects_);
  apply(effects_, now);
}

void Bridge::connectionStateChanged(ConnectionId id, Connection::State connectionState) {
  if (connectionState != Connection::State::failed &&
      connectionState != Connection::State::cancelled)
    return;
  engine_.onConnectionClosed(id, clock.monotonicNow(), effects_);
  apply(effects_);
  connections_.erase(id);
}

void Bridge::toWifi(Bytes midiBytes, MidiRef bluetoothDest) {
  const Instant t = clock.monotonicNow();
  if (verbose) {
    const std::string description = describeBytes(midiBytes);
    if (!description.empty()) {
      std::string route;
      if (bluetoothDest != 0) route = "Bluetooth";
      if (engine_.alive(t)) route += route.empty() ? "Wi-Fi" : " + Wi-Fi";
      if (route.empty()) route = "dropped: no phone";
      log("Mixxx \u2192 phone  " + description + "  (" + route + ")");
    }
  }
  engine_.onMixxx(midiBytes, bluetoothDest != 0, t, effects_);
  apply(effects_);
}

std::optional<ConnectionId> Bridge::TEST_connectionId(const Connection& connection) const {
  for (const auto& [id, wired] : connections_)
    if (wired.connection.get() == &connection) return id;
  return std::nullopt;
}

void Bridge::apply(Effects& effects, Instant now) {
  // Applying may call back into the bridge (a connection's handlers run later, on this queue,
  // never inside these calls), but never into this buffer: take it over for the loop.
  Effects pending;
  pending.swap(effects);
  const std::weak_ptr<Bridge> weak = weak_from_this();
  auto connectionOf = [this](ConnectionId id) -> Connection* {
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second.connection.get();
  };

  // The phone's MIDI leaves first, in order, straight from the datagram (the views are valid
  // until this returns): replies, log lines and the status come after it. The floor a frame
  // moved is recorded before its MIDI leaves, so a kill between the two cannot let a replay of
  // a frame Mixxx already has through after the restart.
  for (const Effect& e : pending) {
    if (const auto* midiOut = std::get_if<effect::ToMixxx>(&e)) {
      inject(midiOut->midi);
    } else if (const auto* floor = std::get_if<effect::RecordFloor>(&e)) {
      counters.record(floor->keyId, floor->floor);
    }
  }

  for (Effect& e : pending) {
    if (auto* send = std::get_if<effect::Send>(&e)) {
      if (auto c = connectionOf(send->connection)) c->send(send->bytes);
    } else if (auto* again = std::get_if<effect::SendAgain>(&e)) {
      wifiQueue.asyncAfter(secondsUntil(now, again->at),
                           [weak, id = again->connection, frame = std::move(again->bytes)] {
                             auto self = weak.lock();
                             if (!self || !self->engine_.isActive(id)) return;
                             if (auto it = self->connections_.find(id);
                                 it != self->connections_.end())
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
      log(line->line);
    } else if (auto* ask = std::get_if<effect::Ask>(&e)) {
      if (!events_) continue;
      mainQueue.async([weak, request = std::move(ask->request)] {
        auto owner = weak.lock();
        if (!owner) return;
        // The reply may come from any thread and any number of times; it only hands the
        // answer to wifiQueue, where the engine keeps the first one for the open request.
        ApprovalReply reply = [weak, id = request.id](ApprovalAnswer answer) {
          auto self = weak.lock();
          if (!self) return;
          self->wifiQueue.async([weak, id, answer] {
            auto bridge = weak.lock();
            if (!bridge) return;
            bridge->engine_.onAnswer(id, answer, bridge->clock.monotonicNow(), bridge->effects_);
            bridge->apply(bridge->effects_);
          });
        };
        owner->events_->askApproval(request, std::move(reply));
      });
    } else if (auto* withdraw = std::get_if<effect::Withdraw>(&e)) {
      if (events_)
        mainQueue.async([weak, id = withdraw->id] {
          if (auto self = weak.lock()) self->events_->withdrawApproval(id);
        });
    } else if (auto* phone = std::get_if<effect::WifiPhone>(&e)) {
      const bool joined = phone->joined;
      update([name = std::move(phone->name)](Status& s) { s.wifiPhone = name; });
      if (joined) {
        mainQueue.async([weak] {
          if (auto self = weak.lock()) self->askMixxxForLights();
        });
      }
    } else if (auto* secret = std::get_if<effect::SaveSecret>(&e)) {
      secrets.save(secret->name, secret->value);
    } else if (auto* setting = std::get_if<effect::SaveSetting>(&e)) {
      settings.setValue(setting->name, setting->value);
    } else if (auto* removed = std::get_if<effect::RemoveStored>(&e)) {
      secrets.remove(removed->name);
      // A plain copy that could not be moved at load would bring the phones back at the next
      // start.
      settings.remove(removed->name);
    } else if (std::holds_alternative<effect::ForgetFloors>(e)) {
      counters.forgetAll();
    }
  }
  pending.clear();
  // Give the grown buffer back unless something was appended meanwhile.
  if (effects.empty()) effects.swap(pending);
  armTick(now);
}

void Bridge::cancelUnlessKept(ConnectionId id, Instant at) {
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

void Bridge::armNotice(ConnectionId id, const std::shared_ptr<Connection>& connection,
                       Instant at) {
  // The task holds the connection itself: it is cancelled even if it left the table.
  wifiQueue.asyncAfter(secondsUntil(clock.monotonicNow(), at),
                       [weak = weak_from_this(), id, c = connection, at] {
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

void Bridge::armTick(Instant now) {
  // Set only while something can expire: an idle bridge does not wake up. Each datagram from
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
  if (armedAt_ && (*armedAt_ == *deadline ||
                   (*armedAt_ < *deadline && *armedAt_ - now > kMoveWithin)))
    return;
  if (!tickTimer_) {
    tickTimer_ = wifiQueue.oneShot([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->armedAt_.reset();
      self->engine_.onTick(self->clock.monotonicNow(), self->effects_);
      self->apply(self->effects_);
    });
  }
  armedAt_ = deadline;
  tickTimer_->setAfter(secondsUntil(now, *deadline));
}

}  // namespace kavren
