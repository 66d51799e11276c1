// A stand-in MIDI device for the end-to-end run in the VM (e2e.sh): one ALSA sequencer client
// with one duplex port, both named NAME, such as "Test Bluetooth" (what BlueZ makes of a
// Bluetooth MIDI phone) or "Kavren Bluetooth" (which the bridge must never take).
//
//   stdout: "ready CLIENT:PORT" once the port exists, then "got 90 3c 7f" for every MIDI
//           message that reaches the port, as bytes.
//   stdin:  "send 90 3c 7f" sends the bytes from the port to its subscribers; "quit" closes
//           the client, which removes the port. At the end of input the device stays until
//           it is killed, so a script can run one with no commands at all.
//
// With --reader it stands in for Mixxx's MIDI input instead, made as PortMidi (so Mixxx 2.3)
// makes one: a port with no name of its own and no subscription rights for others, which
// subscribes itself to FROM (such as "Kavren Vuvo:0") and prints what it gets.
//
// Usage: kavren_seq_peer NAME
//        kavren_seq_peer --reader NAME FROM
#include <alsa/asoundlib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct SeqClose {
  void operator()(snd_seq_t* seq) const { snd_seq_close(seq); }
};
struct CoderFree {
  void operator()(snd_midi_event_t* coder) const { snd_midi_event_free(coder); }
};
using Seq = std::unique_ptr<snd_seq_t, SeqClose>;
using Coder = std::unique_ptr<snd_midi_event_t, CoderFree>;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

Coder makeCoder() {
  snd_midi_event_t* coder = nullptr;
  if (snd_midi_event_new(256, &coder) < 0) return nullptr;
  snd_midi_event_no_status(coder, 1);  // every message with its status byte
  return Coder(coder);
}

// Bytes given as hex words, sent from our port to everyone subscribed to it.
bool sendBytes(snd_seq_t* seq, int port, snd_midi_event_t* coder, std::istringstream& words) {
  std::vector<unsigned char> bytes;
  std::string token;
  while (words >> token) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(token.c_str(), &end, 16);
    if (*end != '\0' || value > 0xFF) return false;
    bytes.push_back(static_cast<unsigned char>(value));
  }
  snd_midi_event_reset_encode(coder);
  for (unsigned char b : bytes) {
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    if (snd_midi_event_encode_byte(coder, static_cast<int>(b), &event) == 1) {
      snd_seq_ev_set_source(&event, static_cast<unsigned char>(port));
      snd_seq_ev_set_subs(&event);
      snd_seq_ev_set_direct(&event);
      if (snd_seq_event_output_direct(seq, &event) < 0) return false;
    }
  }
  return true;
}

void printReceived(snd_seq_t* seq, snd_midi_event_t* coder) {
  snd_seq_event_t* event = nullptr;
  while (snd_seq_event_input(seq, &event) >= 0 && event) {
    unsigned char bytes[256];
    snd_midi_event_reset_decode(coder);
    const long size = snd_midi_event_decode(coder, bytes, sizeof bytes, event);
    if (size > 0) {
      std::string line = "got";
      char two[4];
      for (long i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        line += std::string(" ") + two;
      }
      say(line);
    }
    if (snd_seq_event_input_pending(seq, 0) <= 0) break;
  }
}

}  // namespace

// PortMidi's input port: read and write rights for its owner only, the default name.
int makeReader(snd_seq_t* seq, const char* from) {
  snd_seq_port_info_t* info = nullptr;
  if (snd_seq_port_info_malloc(&info) < 0) return -1;
  snd_seq_port_info_set_capability(info, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_READ);
  snd_seq_port_info_set_type(info, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  const int err = snd_seq_create_port(seq, info);
  const int port = err < 0 ? err : snd_seq_port_info_get_port(info);
  snd_seq_port_info_free(info);
  if (port < 0) return port;
  snd_seq_addr_t sender;
  if (snd_seq_parse_address(seq, &sender, from) < 0) return -1;
  snd_seq_port_subscribe_t* subs = nullptr;
  if (snd_seq_port_subscribe_malloc(&subs) < 0) return -1;
  const snd_seq_addr_t dest{static_cast<unsigned char>(snd_seq_client_id(seq)),
                            static_cast<unsigned char>(port)};
  snd_seq_port_subscribe_set_sender(subs, &sender);
  snd_seq_port_subscribe_set_dest(subs, &dest);
  const int subscribed = snd_seq_subscribe_port(seq, subs);
  snd_seq_port_subscribe_free(subs);
  return subscribed < 0 ? subscribed : port;
}

int main(int argc, char** argv) {
  const bool reader = argc == 4 && std::string(argv[1]) == "--reader";
  if (argc != 2 && !reader) {
    std::fprintf(stderr, "usage: kavren_seq_peer NAME | kavren_seq_peer --reader NAME FROM\n");
    return 2;
  }
  const char* name = reader ? argv[2] : argv[1];
  snd_seq_t* raw = nullptr;
  if (snd_seq_open(&raw, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) {
    std::fprintf(stderr, "kavren_seq_peer: cannot open the sequencer\n");
    return 1;
  }
  Seq seq(raw);
  snd_seq_set_client_name(seq.get(), name);
  const int port = reader ? makeReader(seq.get(), argv[3])
                          : snd_seq_create_simple_port(
                                seq.get(), name,
                                SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ |
                                    SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE);
  Coder coder = makeCoder();
  if (port < 0 || !coder) {
    std::fprintf(stderr, "kavren_seq_peer: cannot create the port\n");
    return 1;
  }
  say("ready " + std::to_string(snd_seq_client_id(seq.get())) + ":" + std::to_string(port));

  const int count = snd_seq_poll_descriptors_count(seq.get(), POLLIN);
  std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);
  fds[0] = {0, POLLIN, 0};
  snd_seq_poll_descriptors(seq.get(), fds.data() + 1, static_cast<unsigned>(count), POLLIN);

  std::string pending;
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents) printReceived(seq.get(), coder.get());
    }
    if (fds[0].revents) {
      char buffer[512];
      const ssize_t got = ::read(0, buffer, sizeof buffer);
      if (got <= 0) {
        fds[0].fd = -1;  // poll() skips it from now on
        continue;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        std::istringstream words(pending.substr(0, newline));
        pending.erase(0, newline + 1);
        std::string command;
        words >> command;
        if (command == "quit") return 0;
        if (command == "send") {
          if (!sendBytes(seq.get(), port, coder.get(), words)) say("send failed");
        }
      }
    }
  }
}
