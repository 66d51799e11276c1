/*
 * Plays the MIDI system in memory: create calls store the blocks the bridge hands over, and test
 * calls such as mixxxSends, deviceSends and pipeWireWrites later invoke those blocks with a
 * one-packet list. Every ref comes from one counter starting at 100, so endpoints, ports and
 * reader ports never share a ref, and endpoints_ iterates in creation order. Each create step
 * passes through step(), which logs its name and returns any failure injected with failStep.
 * Traffic the bridge sends out is recorded in sent, toMixxx and published.
 */
#include "fakes/fake_midi_system.h"

namespace kavren::testing {

namespace {

// Only the first kPacketWords words are copied, while wordCount keeps the full size; wordsOf stops
// at kPacketWords when reading the packet back.
struct OnePacket {
  EventListBuffer buffer;
  explicit OnePacket(const Words& words) {
    buffer.numPackets = 1;
    buffer.packet.wordCount = static_cast<std::uint32_t>(words.size());
    for (std::size_t i = 0; i < words.size() && i < kPacketWords; ++i)
      buffer.packet.words[i] = words[i];
  }
};

}  // namespace

MidiRef FakeMidiSystem::addSource(std::string name, std::int64_t offline) {
  const MidiRef ref = next_++;
  // The owner stays unset until setOwner, so owner() returns an empty optional inside a found
  // entry.
  endpoints_[ref] = {std::move(name), true, offline, std::nullopt};
  return ref;
}

MidiRef FakeMidiSystem::addDestination(std::string name) {
  const MidiRef ref = next_++;
  endpoints_[ref] = {std::move(name), false, 0, std::nullopt};
  return ref;
}

void FakeMidiSystem::removeEndpoint(MidiRef ref) {
  endpoints_.erase(ref);
  // Drops each connection whose source is this endpoint, so later deviceSends from it reach
  // nothing.
  std::erase_if(connections, [ref](const auto& c) { return c.second == ref; });
}

void FakeMidiSystem::notify(int messageId) {
  if (notify_) notify_(messageId);
}

void FakeMidiSystem::mixxxSends(const Words& words) {
  OnePacket list(words);
  if (readBlock_) readBlock_(EventList::of(list.buffer));
}

void FakeMidiSystem::mixxxSendsList(const EventList& list) {
  if (readBlock_) readBlock_(list);
}

void FakeMidiSystem::deviceSends(MidiRef source, const Words& words) {
  // Delivered only if the bridge connected this source to the input port it created and an input
  // block is held.
  if (!connections.count({inPortRef, source}) || !inputBlock_) return;
  OnePacket list(words);
  inputBlock_(EventList::of(list.buffer));
}

int FakeMidiSystem::step(std::string_view name) {
  // The name is logged before the failure check, so after a failing step created ends with that
  // step's name.
  created.emplace_back(name);
  auto it = failures_.find(std::string(name));
  return it == failures_.end() ? 0 : it->second;
}

int FakeMidiSystem::createClient(std::string_view name, NotifyBlock notify, MidiRef& out) {
  // ALSA gives a program one client: asking again fails as the real sequencer does.
  if (clientRef) return -16;  // -EBUSY
  // A failing client step leaves clientRef at 0, so a later attempt can still succeed.
  if (int status = step("client")) return status;
  (void)name;
  notify_ = std::move(notify);
  out = clientRef = next_++;
  return 0;
}

int FakeMidiSystem::createSource(MidiRef, std::string_view, MidiRef& out) {
  if (int status = step("virtual source")) return status;
  out = sourceRef = next_++;
  return 0;
}

int FakeMidiSystem::createInputPort(MidiRef, std::string_view, ReceiveBlock block, MidiRef& out) {
  if (int status = step("input port")) return status;
  inputBlock_ = std::move(block);
  out = inPortRef = next_++;
  return 0;
}

int FakeMidiSystem::createOutputPort(MidiRef, std::string_view, MidiRef& out) {
  if (int status = step("output port")) return status;
  out = outPortRef = next_++;
  return 0;
}

int FakeMidiSystem::createDestination(MidiRef, std::string_view, ReceiveBlock block, MidiRef& out) {
  if (int status = step("virtual destination")) return status;
  readBlock_ = std::move(block);
  out = destRef = next_++;
  return 0;
}

std::size_t FakeMidiSystem::sourceCount() {
  std::size_t n = 0;
  // The bool adds 0 or 1.
  for (const auto& [ref, e] : endpoints_) n += e.isSource;
  return n;
}

MidiRef FakeMidiSystem::source(std::size_t index) {
  for (const auto& [ref, e] : endpoints_)
    if (e.isSource && index-- == 0) return ref;
  return 0;
}

std::size_t FakeMidiSystem::destinationCount() {
  // Each endpoint is either a source or a destination, so the remainder are destinations.
  return endpoints_.size() - sourceCount();
}

MidiRef FakeMidiSystem::destination(std::size_t index) {
  for (const auto& [ref, e] : endpoints_)
    if (!e.isSource && index-- == 0) return ref;
  return 0;
}

std::optional<std::string> FakeMidiSystem::displayName(MidiRef object) {
  auto it = endpoints_.find(object);
  if (it == endpoints_.end()) return std::nullopt;
  return it->second.name;
}

std::optional<std::int64_t> FakeMidiSystem::offline(MidiRef object) {
  auto it = endpoints_.find(object);
  if (it == endpoints_.end()) return std::nullopt;
  return it->second.offline;
}

std::optional<MidiEndpointOwner> FakeMidiSystem::owner(MidiRef object) {
  auto it = endpoints_.find(object);
  if (it == endpoints_.end()) return std::nullopt;
  return it->second.owner;
}

int FakeMidiSystem::connectSource(MidiRef inputPort, MidiRef source) {
  // The set ignores a repeated connection, and the call still returns 0.
  connections.insert({inputPort, source});
  return 0;
}

int FakeMidiSystem::disconnectSource(MidiRef inputPort, MidiRef source) {
  connections.erase({inputPort, source});
  return 0;
}

Words FakeMidiSystem::wordsOf(const EventList& list) {
  // Packets are flattened in order, each capped at kPacketWords words.
  Words words;
  for (const MidiPacket& packet : list.packets)
    for (std::uint32_t i = 0; i < packet.wordCount && i < kPacketWords; ++i)
      words.push_back(packet.words[i]);
  return words;
}

int FakeMidiSystem::send(MidiRef outputPort, MidiRef destination, const EventList& list) {
  sent.push_back({outputPort, destination, wordsOf(list)});
  return 0;
}

int FakeMidiSystem::received(MidiRef, const EventList& list) {
  // The request for Mixxx's lights is counted apart: tests of what a phone plays read toMixxx
  // without it.
  if (wordsOf(list) == Words{kResyncWord}) {
    ++lightRequests;
    return 0;
  }
  toMixxx.push_back(wordsOf(list));
  // Timestamps line up index by index with toMixxx; a list with no packets is recorded as 0.
  toMixxxTimeStamps.push_back(list.packets.empty() ? 0 : list.packets[0].timeStamp);
  return 0;
}

MidiRef FakeMidiSystem::addReaderPort(std::string client, std::string port) {
  const MidiRef ref = next_++;
  readerPorts_[ref] = {std::move(client), std::move(port)};
  return ref;
}

void FakeMidiSystem::removeReaderPort(MidiRef ref) {
  readerPorts_.erase(ref);
  // The reader is also dropped from readers without calling the reader block, as the header
  // describes.
  readers.erase(ref);
}

void FakeMidiSystem::userConnectsReader(MidiRef ref) {
  readers.insert(ref);
  // at throws if the ref was never added or has been removed.
  if (readerBlock_) readerBlock_(readerPorts_.at(ref), true);
}

void FakeMidiSystem::userDisconnectsReader(MidiRef ref) {
  readers.erase(ref);
  if (readerBlock_) readerBlock_(readerPorts_.at(ref), false);
}

void FakeMidiSystem::watchReaders(MidiRef source, ReaderBlock block) {
  watchedSource = source;
  readerBlock_ = std::move(block);
}

std::vector<std::pair<MidiRef, MidiPortName>> FakeMidiSystem::readerPorts() {
  return {readerPorts_.begin(), readerPorts_.end()};
}

int FakeMidiSystem::connectReader(MidiRef source, MidiRef reader) {
  // The checks run in order: wrong source or unknown reader, then the injected failure, then the
  // duplicate. An injected failure therefore beats kMidiAlreadyConnected and leaves readers
  // unchanged.
  if (source != sourceRef || !readerPorts_.count(reader)) return -22;
  if (connectReaderFailure != 0) return connectReaderFailure;
  if (!readers.insert(reader).second) return kMidiAlreadyConnected;
  readerConnects.push_back(reader);
  return 0;
}

void FakeMidiSystem::pipeWireWrites(const Words& words) {
  if (!sharedBlock_) return;
  OnePacket list(words);
  sharedBlock_(EventList::of(list.buffer));
}

int FakeMidiSystem::createSharedPort(MidiRef client, std::string_view, ReceiveBlock block,
                                     MidiRef& out) {
  // Counted before any check, so sharedPortsMade includes refused attempts.
  ++sharedPortsMade;
  if (client != clientRef) return -22;
  if (sharedPortFailure != 0) return sharedPortFailure;
  // The fake holds one shared port; a second request is refused.
  if (sharedPortRef != 0) return -16;
  sharedBlock_ = std::move(block);
  out = sharedPortRef = next_++;
  return 0;
}

int FakeMidiSystem::publish(MidiRef sharedPort, const EventList& list) {
  // 0 is rejected explicitly because sharedPortRef is also 0 before any shared port exists.
  if (sharedPort == 0 || sharedPort != sharedPortRef) return -22;
  published.push_back(wordsOf(list));
  return 0;
}

std::optional<std::pair<int, int>> FakeMidiSystem::sequencerAddress(MidiRef ownPort) {
  // Only the shared port and the virtual source have addresses; the source resolves to (130, 0).
  if (ownPort != 0 && ownPort == sharedPortRef) return std::pair{kClientNumber, kSharedPortNumber};
  if (ownPort != 0 && ownPort == sourceRef) return std::pair{kClientNumber, 0};
  return std::nullopt;
}

std::string FakeMidiSystem::describeStatus(int status) const {
  return "ALSA error " + std::to_string(status) + " (fake)";
}

}  // namespace kavren::testing
