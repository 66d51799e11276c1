/*
 * Implements the remembered readers: the constructor loads the stored list and drops duplicates,
 * `start` hooks the MIDI system's reader reports and does a first reconnect, and `portsAdded`
 * schedules one delayed reconnect per burst. Each report is moved onto the queue and handled by
 * `readerChanged`. That method appends and saves a new reader, or marks a known one undecided and
 * schedules `forgetIfStillThere`. A per-reader report counter lets a later report cancel a pending
 * forget, and the undecided set keeps `reconnect` away from readers whose fate is pending. Until
 * `start` runs, `source_` is 0, so `portsAdded` and `reconnect` do nothing.
 */
#include "bridge/reader_memory.h"

#include <algorithm>
#include <utility>

#include "bridge/event_list.h"

namespace kavren {

std::shared_ptr<ReaderMemory> ReaderMemory::create(MidiSystem& midi, SettingsStore& settings,
                                                   Queue& queue, LogFunction log,
                                                   std::string portName) {
  return std::make_shared<ReaderMemory>(midi, settings, queue, std::move(log), std::move(portName));
}

ReaderMemory::ReaderMemory(MidiSystem& midi, SettingsStore& settings, Queue& queue, LogFunction log,
                           std::string portName)
    : midi_(midi),
      settings_(settings),
      queue_(queue),
      log_(std::move(log)),
      portName_(std::move(portName)) {
  // Entries that are not two strings are skipped: the file is the user's to edit.
  const auto stored = settings_.value(settingsKey);
  if (!stored || !stored->is_array()) return;
  for (const auto& entry : *stored) {
    if (!entry.is_object()) continue;
    const auto client = entry.find("client");
    const auto port = entry.find("port");
    if (client == entry.end() || port == entry.end() || !client->is_string() || !port->is_string())
      continue;
    MidiPortName name{client->get<std::string>(), port->get<std::string>()};
    if (std::find(readers_.begin(), readers_.end(), name) == readers_.end())
      readers_.push_back(std::move(name));
  }
  // Trimming from the front keeps the newest `maxRemembered`: with 21 distinct entries and a limit
  // of 16, the first 5 are dropped.
  if (readers_.size() > maxRemembered)
    readers_.erase(readers_.begin(), readers_.end() - static_cast<std::ptrdiff_t>(maxRemembered));
}

void ReaderMemory::start(MidiRef source) {
  source_ = source;
  // The watch may outlive this object, so the callback holds only a weak pointer and schedules
  // work; the queue is captured by reference and has to outlive the watch.
  const std::weak_ptr<ReaderMemory> weak = weak_from_this();
  midi_.watchReaders(source, [weak, &queue = queue_](const MidiPortName& reader, bool connected) {
    queue.async([weak, reader, connected] {
      if (auto self = weak.lock()) self->readerChanged(reader, connected);
    });
  });
  reconnect();
}

void ReaderMemory::portsAdded() {
  // Further calls before the timer fires add nothing, so a burst gets one scan; before `start`,
  // `source_` is 0 and nothing is scheduled.
  if (reconnectPending_ || source_ == 0) return;
  reconnectPending_ = true;
  queue_.asyncAfter(settleSeconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->reconnectPending_ = false;
      self->reconnect();
    }
  });
}

void ReaderMemory::readerChanged(const MidiPortName& reader, bool connected) {
  // Every report bumps the counter; the value captured here identifies this report to a delayed
  // forget.
  const std::uint64_t report = ++reports_[key(reader)];
  const bool known = std::find(readers_.begin(), readers_.end(), reader) != readers_.end();
  if (connected) {
    undecided_.erase(key(reader));
    if (known) return;
    readers_.push_back(reader);
    // Past the limit, only the single oldest entry goes.
    if (readers_.size() > maxRemembered) readers_.erase(readers_.begin());
    save();
    log_("MIDI: " + label(reader) + " reads from \"" + portName_ + "\"");
    return;
  }
  // Disconnects of readers that were never remembered change nothing.
  if (!known) return;
  // Decided later: a program that quits disconnects its port and removes it right after.
  undecided_.insert(key(reader));
  queue_.asyncAfter(settleSeconds, [weak = weak_from_this(), reader, report] {
    if (auto self = weak.lock()) self->forgetIfStillThere(reader, report);
  });
}

void ReaderMemory::forgetIfStillThere(const MidiPortName& reader, std::uint64_t report) {
  // A later report for this reader, such as a reconnection, moved the counter on, so this forget
  // is stale.
  if (reports_[key(reader)] != report) return;
  undecided_.erase(key(reader));
  const auto ports = midi_.readerPorts();
  const bool present = std::any_of(ports.begin(), ports.end(),
                                   [&](const auto& port) { return port.second == reader; });
  // The port is gone, so its program disconnected it on the way out: the reader is kept.
  if (!present) return;
  std::erase(readers_, reader);
  save();
  log_("MIDI: " + label(reader) + " no longer reads from \"" + portName_ + "\"");
}

void ReaderMemory::reconnect() {
  if (readers_.empty() || source_ == 0) return;
  bool reconnected = false;
  // Only ports whose client and port name are remembered, and which are not awaiting a forget, are
  // connected.
  for (const auto& [ref, name] : midi_.readerPorts()) {
    if (std::find(readers_.begin(), readers_.end(), name) == readers_.end() ||
        undecided_.count(key(name)))
      continue;
    const int status = midi_.connectReader(source_, ref);
    if (status == 0) {
      log_("MIDI: reconnected " + label(name));
      reconnected = true;
    } else if (status != kMidiAlreadyConnected) {
      log_("MIDI: couldn't reconnect " + label(name) + ": " + midi_.describeStatus(status));
    }
  }
  // One resync per scan, however many readers came back.
  if (reconnected) askForState();
}

void ReaderMemory::askForState() {
  EventListBuffer buffer;
  buffer.numPackets = 1;
  buffer.packet.wordCount = 1;
  // The message goes into our own source as if a phone had sent it, so whoever reads the port
  // receives it.
  buffer.packet.words[0] = channelVoiceWord(resyncStatus, resyncNumber, resyncValue);
  const int status = midi_.received(source_, EventList::of(buffer));
  if (status != 0)
    log_("MIDI: couldn't ask Mixxx for its lights again: " + midi_.describeStatus(status));
}

void ReaderMemory::save() {
  auto list = nlohmann::json::array();
  for (const auto& reader : readers_)
    list.push_back({{"client", reader.client}, {"port", reader.port}});
  // The whole list, oldest first, replaces what was stored.
  settings_.setValue(settingsKey, std::move(list));
}

std::string ReaderMemory::label(const MidiPortName& reader) const {
  return "\"" + reader.client + "\" port \"" + reader.port + "\"";
}

}  // namespace kavren
