// The bridge over real UDP with Mixxx played from standard input, for the kavren-phone
// end-to-end test (phone_e2e.sh): the real UdpNetwork on the port given, the key store in a
// file the test names, the settings in another, and an in-memory MIDI system.
//
// Standard output, one line each:
//   listening on UDP port P             once the listener is up (P is the bound port)
//   to-mixxx 90 01 7f                   a list the bridge handed to Mixxx, as bytes
//   approval N "NAME" HOST CODE         a request, waiting for "allow" or "deny"
//   log: ...                            the bridge's own log lines
// Standard input, one command a line:
//   allow | deny                        answers the oldest open request
//   mixxx 90 01 7f                      Mixxx writes these bytes (3-byte channel messages)
//   quit (or end of input)              saves the bridge's state and exits 0
//
// Usage: kavren_bridge_host --port N --store FILE --settings FILE [--approve-all]
// Built only for the test; never installed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/event_list.h"
#include "fakes/fake_midi_system.h"
#include "support/clock.h"
#include "support/json_settings_file.h"
#include "support/serial_queue.h"
#include "trust/counter_file.h"
#include "trust/file_secret_store.h"
#include "wifi/udp_network.h"

namespace {

using kavren::testing::FakeMidiSystem;

std::mutex gOutput;

void say(std::string_view line) {
  std::lock_guard guard(gOutput);
  std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
}

std::string hexBytes(const kavren::Bytes& bytes) {
  std::string text;
  char two[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    if (!text.empty()) text += ' ';
    text += two;
  }
  return text;
}

// The in-memory MIDI system, printing what reaches Mixxx. Everything else passes through.
class PrintingMidi final : public kavren::MidiSystem {
 public:
  explicit PrintingMidi(FakeMidiSystem& inner) : inner_(inner) {}

  int createClient(std::string_view name, NotifyBlock notify, kavren::MidiRef& out) override {
    return inner_.createClient(name, std::move(notify), out);
  }
  int createSource(kavren::MidiRef client, std::string_view name, kavren::MidiRef& out) override {
    return inner_.createSource(client, name, out);
  }
  int createInputPort(kavren::MidiRef client, std::string_view name, ReceiveBlock block,
                      kavren::MidiRef& out) override {
    return inner_.createInputPort(client, name, std::move(block), out);
  }
  int createOutputPort(kavren::MidiRef client, std::string_view name,
                       kavren::MidiRef& out) override {
    return inner_.createOutputPort(client, name, out);
  }
  int createDestination(kavren::MidiRef client, std::string_view name, ReceiveBlock block,
                        kavren::MidiRef& out) override {
    return inner_.createDestination(client, name, std::move(block), out);
  }
  std::size_t sourceCount() override { return inner_.sourceCount(); }
  kavren::MidiRef source(std::size_t index) override { return inner_.source(index); }
  std::size_t destinationCount() override { return inner_.destinationCount(); }
  kavren::MidiRef destination(std::size_t index) override { return inner_.destination(index); }
  std::optional<std::string> displayName(kavren::MidiRef object) override {
    return inner_.displayName(object);
  }
  std::optional<std::int64_t> offline(kavren::MidiRef object) override {
    return inner_.offline(object);
  }
  int connectSource(kavren::MidiRef inputPort, kavren::MidiRef source) override {
    return inner_.connectSource(inputPort, source);
  }
  int disconnectSource(kavren::MidiRef inputPort, kavren::MidiRef source) override {
    return inner_.disconnectSource(inputPort, source);
  }
  int send(kavren::MidiRef outputPort, kavren::MidiRef destination,
           const kavren::EventList& list) override {
    return inner_.send(outputPort, destination, list);
  }
  // Only wifiQueue calls this (this host has no Bluetooth phone), so the fake's record needs
  // no lock of ours.
  int received(kavren::MidiRef source, const kavren::EventList& list) override {
    say("to-mixxx " + hexBytes(kavren::midiBytes(list)));
    return inner_.received(source, list);
  }
  void watchReaders(kavren::MidiRef source, ReaderBlock block) override {
    inner_.watchReaders(source, std::move(block));
  }
  std::vector<std::pair<kavren::MidiRef, kavren::MidiPortName>> readerPorts() override {
    return inner_.readerPorts();
  }
  int connectReader(kavren::MidiRef source, kavren::MidiRef reader) override {
    return inner_.connectReader(source, reader);
  }
  int createSharedPort(kavren::MidiRef client, std::string_view name, ReceiveBlock block,
                       kavren::MidiRef& out) override {
    return inner_.createSharedPort(client, name, std::move(block), out);
  }
  int publish(kavren::MidiRef sharedPort, const kavren::EventList& list) override {
    return inner_.publish(sharedPort, list);
  }
  std::optional<std::pair<int, int>> sequencerAddress(kavren::MidiRef ownPort) override {
    return inner_.sequencerAddress(ownPort);
  }
  std::string errorDomain() const override { return inner_.errorDomain(); }
  std::string describeStatus(int status) const override { return inner_.describeStatus(status); }

 private:
  FakeMidiSystem& inner_;
};

// Requests waiting for the test's answer, oldest first.
class ApprovalDesk final : public kavren::Bridge::Events {
 public:
  explicit ApprovalDesk(bool approveAll) : approveAll_(approveAll) {}

  void onChange() override {}
  void withdrawApproval(std::int64_t) override {}
  void askApproval(kavren::Bridge::ApprovalRequest request,
                   kavren::Bridge::ApprovalReply reply) override {
    say("approval " + std::to_string(request.id) + " \"" + request.name + "\" " + request.host +
        " " + request.code.value_or("-"));
    if (approveAll_) {
      reply(true);
      return;
    }
    std::lock_guard guard(mutex_);
    open_.push_back(std::move(reply));
  }
  void answer(bool allow) {
    kavren::Bridge::ApprovalReply reply;
    {
      std::lock_guard guard(mutex_);
      if (open_.empty()) {
        say("no open request");
        return;
      }
      reply = std::move(open_.front());
      open_.pop_front();
    }
    reply(allow);
  }

 private:
  const bool approveAll_;
  std::mutex mutex_;
  std::deque<kavren::Bridge::ApprovalReply> open_;
};

// "90 01 7f 80 01 00" → one UMP word per complete 3-byte channel message.
std::optional<kavren::testing::Words> wordsOf(std::istringstream& rest) {
  kavren::testing::Words words;
  std::vector<unsigned> bytes;
  std::string token;
  while (rest >> token) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(token.c_str(), &end, 16);
    if (*end != '\0' || value > 0xFF) return std::nullopt;
    bytes.push_back(static_cast<unsigned>(value));
  }
  if (bytes.empty() || bytes.size() % 3 != 0) return std::nullopt;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    words.push_back(kavren::channelVoiceWord(static_cast<std::uint8_t>(bytes[i]),
                                             static_cast<std::uint8_t>(bytes[i + 1]),
                                             static_cast<std::uint8_t>(bytes[i + 2])));
  }
  return words;
}

int usage() {
  std::fprintf(stderr,
               "usage: kavren_bridge_host --port N --store FILE --settings FILE [--approve-all]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<long> port;
  std::string store;
  std::string settingsPath;
  bool approveAll = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--approve-all") {
      approveAll = true;
    } else if (i + 1 < argc && arg == "--port") {
      port = std::strtol(argv[++i], nullptr, 10);
    } else if (i + 1 < argc && arg == "--store") {
      store = argv[++i];
    } else if (i + 1 < argc && arg == "--settings") {
      settingsPath = argv[++i];
    } else {
      return usage();
    }
  }
  if (!port || *port < 0 || *port > 65535 || store.empty() || settingsPath.empty()) return usage();

  const auto logLine = [](std::string_view line) { say("log: " + std::string(line)); };
  kavren::SystemClock clock;
  kavren::SerialQueue mainQueue("kavren.main");
  kavren::SerialQueue wifiQueue("kavren.wifi");
  FakeMidiSystem fake;
  PrintingMidi midi(fake);
  kavren::UdpNetwork network(
      wifiQueue, logLine,
      kavren::UdpNetwork::Options{.portOverride = static_cast<std::uint16_t>(*port),
                                  .advertise = false});
  kavren::JsonSettingsFile settings(settingsPath, logLine);
  kavren::FileSecretStore secrets(store, logLine);
  // Beside the settings, as in the program.
  kavren::SerialQueue countersQueue("kavren.counters");
  kavren::CounterFile counters(std::filesystem::path(settingsPath).parent_path() / "counter-floors",
                               logLine, countersQueue);
  ApprovalDesk desk(approveAll);

  auto bridge = kavren::Bridge::create(
      {clock, mainQueue, wifiQueue, midi, network, settings, secrets, counters}, &desk, logLine);
  bool started = true;
  mainQueue.sync([&] {
    try {
      bridge->start();
    } catch (const kavren::Bridge::StartError& error) {
      say(std::string("start failed: ") + error.what());
      started = false;
    }
  });
  if (!started) return 1;
  // The listener reports ready on the Wi-Fi queue, right after start.
  wifiQueue.sync([] {});
  if (!bridge->status().wifiListening) {
    say("Wi-Fi did not start");
    return 1;
  }
  say("listening on UDP port " + std::to_string(*network.boundPort()));

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "allow" || command == "deny") {
      desk.answer(command == "allow");
    } else if (command == "mixxx") {
      // This thread plays the sequencer's receive thread, where Mixxx's MIDI comes from.
      if (auto list = wordsOf(words)) {
        fake.mixxxSends(*list);
      } else {
        say("bad MIDI: " + line);
      }
    } else if (command == "quit") {
      break;
    } else if (!command.empty()) {
      say("unknown command: " + line);
    }
  }
  bridge->wifi().saveState();
  wifiQueue.sync([] {});
  say("bye");
  // The queues' threads may still hold the bridge; nothing is torn down, as in the program.
  std::fflush(stdout);
  std::_Exit(0);
}
