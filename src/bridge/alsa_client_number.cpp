/*
 * Opens a duplex, non-blocking sequencer client, and can swap it for one numbered as preferred by
 * opening throwaway clients until that number comes up.
 */
#include "bridge/alsa_client_number.h"

#include <utility>
#include <vector>

namespace kavren::alsa {

namespace {

constexpr int kFirstProgramClient = 128;
constexpr int kClientLimit = 192;

}  // namespace

int openSeq(SeqHandle& out) {
  snd_seq_t* raw = nullptr;
  if (const int err = snd_seq_open(&raw, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); err < 0)
    return err;
  out.reset(raw);
  return 0;
}

void steerClientNumber(SeqHandle& seq, int preferred) {
  const int first = snd_seq_client_id(seq.get());
  if (first < 0 || preferred <= first || preferred < kFirstProgramClient ||
      preferred >= kClientLimit)
    return;
  ClientInfo info = newClientInfo();
  // A failed allocation, or a client already answering at preferred, leaves seq as it was.
  if (!info || snd_seq_get_any_client_info(seq.get(), preferred, info.get()) == 0) return;
  std::vector<SeqHandle> held;
  held.push_back(std::move(seq));
  int number = first;
  while (number >= 0 && number < preferred && held.size() < kClientLimit) {
    SeqHandle next;
    if (openSeq(next) < 0) break;
    number = snd_seq_client_id(next.get());
    held.push_back(std::move(next));
  }
  // Keeps the last client only if it got preferred, otherwise the original; the vector closes
  // every other handle when it goes.
  seq = std::move(number == preferred ? held.back() : held.front());
}

}  // namespace kavren::alsa
