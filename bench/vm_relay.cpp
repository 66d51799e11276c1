// The floor for phone-to-ALSA latency: the least a bridge can do with a phone's signed MIDI.
// One thread blocks in recvfrom on a UDP socket, checks the frame the way the program does
// (phone datagram parser, the key's precomputed HMAC states, key id, replay window) and writes
// the note to its own sequencer port with snd_seq_event_output_direct. No pairing, no pongs,
// no log, no queue. vm_latency.sh runs it beside kavren-vuvo and measures both.
//
// Usage: vm_relay PORT KEY_FILE [NAME]   (NAME: the client and port name, "Kavren Relay")
#include <alsa/asoundlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <variant>

#include "link/counter_window.h"
#include "link/hmac_key.h"
#include "link/link_v2.h"
#include "link/phone_datagram.h"

namespace {

// Channel messages of 2 or 3 bytes, the only ones a phone's controls send.
bool fill(kavren::ByteView midi, snd_seq_event_t& ev) {
  if (midi.size() < 2) return false;
  const auto channel = static_cast<unsigned char>(midi[0] & 0x0F);
  const std::uint8_t d1 = midi[1];
  const std::uint8_t d2 = midi.size() > 2 ? midi[2] : std::uint8_t{0};
  switch (midi[0] & 0xF0) {
    case 0x80:
      snd_seq_ev_set_noteoff(&ev, channel, d1, d2);
      return midi.size() == 3;
    case 0x90:
      snd_seq_ev_set_noteon(&ev, channel, d1, d2);
      return midi.size() == 3;
    case 0xB0:
      snd_seq_ev_set_controller(&ev, channel, d1, d2);
      return midi.size() == 3;
    default:
      return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vm_relay PORT KEY_FILE [NAME]\n");
    return 2;
  }
  const int udpPort = std::atoi(argv[1]);
  std::string keyText;
  std::ifstream(argv[2]) >> keyText;
  const std::string name = argc > 3 ? argv[3] : "Kavren Relay";
  if (keyText.size() != 32) {
    std::fprintf(stderr, "vm_relay: %s holds no key text\n", argv[2]);
    return 1;
  }
  const kavren::HmacKey key(keyText);
  const std::uint32_t keyId = kavren::LinkV2::keyIdNumber(keyText);
  kavren::CounterWindow counters;

  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) {
    std::fprintf(stderr, "vm_relay: no sequencer\n");
    return 1;
  }
  snd_seq_set_client_name(seq, name.c_str());
  const int seqPort = snd_seq_create_simple_port(
      seq, name.c_str(), SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (seqPort < 0) {
    std::fprintf(stderr, "vm_relay: cannot create the port\n");
    return 1;
  }

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(udpPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "vm_relay: cannot bind UDP %d: %s\n", udpPort, std::strerror(errno));
    return 1;
  }
  std::printf("vm_relay: listening on UDP %d, port \"%s\" %d:%d\n", udpPort, name.c_str(),
              snd_seq_client_id(seq), seqPort);
  std::fflush(stdout);

  std::array<std::uint8_t, 2048> buffer{};
  for (;;) {
    const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, nullptr, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "vm_relay: recvfrom: %s\n", std::strerror(errno));
      return 1;
    }
    const auto datagram =
        kavren::parsePhoneDatagram(kavren::ByteView(buffer.data(), static_cast<std::size_t>(n)));
    const auto* frame = datagram ? std::get_if<kavren::SignedFrame>(&*datagram) : nullptr;
    if (frame == nullptr || frame->kind != kavren::SignedFrame::Kind::midi || frame->keyId != keyId)
      continue;
    const auto tag = key.tag(frame->signedBytes);
    if (!kavren::LinkV2::equal(tag, frame->tag) || !counters.accept(frame->counter)) continue;
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    if (!fill(frame->midi, ev)) continue;
    snd_seq_ev_set_source(&ev, static_cast<unsigned char>(seqPort));
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    snd_seq_event_output_direct(seq, &ev);
  }
}
