// ALSA's sequencer objects held so that they free themselves: the client handle and the info
// and subscription records the adapter asks the sequencer with. Included only by the ALSA
// adapter's files (alsa_midi_system.cpp, alsa_client_number.cpp).
#pragma once

#include <alsa/asoundlib.h>

#include <memory>

namespace kavren::alsa {

struct SeqClose {
  void operator()(snd_seq_t* seq) const { snd_seq_close(seq); }
};
struct PortInfoFree {
  void operator()(snd_seq_port_info_t* info) const { snd_seq_port_info_free(info); }
};
struct ClientInfoFree {
  void operator()(snd_seq_client_info_t* info) const { snd_seq_client_info_free(info); }
};
struct SubscribeFree {
  void operator()(snd_seq_port_subscribe_t* subs) const { snd_seq_port_subscribe_free(subs); }
};
using SeqHandle = std::unique_ptr<snd_seq_t, SeqClose>;
using PortInfo = std::unique_ptr<snd_seq_port_info_t, PortInfoFree>;
using ClientInfo = std::unique_ptr<snd_seq_client_info_t, ClientInfoFree>;
using Subscription = std::unique_ptr<snd_seq_port_subscribe_t, SubscribeFree>;

inline PortInfo newPortInfo() {
  snd_seq_port_info_t* info = nullptr;
  return PortInfo(snd_seq_port_info_malloc(&info) == 0 ? info : nullptr);
}
inline ClientInfo newClientInfo() {
  snd_seq_client_info_t* info = nullptr;
  return ClientInfo(snd_seq_client_info_malloc(&info) == 0 ? info : nullptr);
}
inline Subscription newSubscription() {
  snd_seq_port_subscribe_t* subs = nullptr;
  return Subscription(snd_seq_port_subscribe_malloc(&subs) == 0 ? subs : nullptr);
}

}  // namespace kavren::alsa
