// Opening the sequencer client under the number the last run had, where it is free: Mixxx
// writes to the address our port had when Mixxx started (docs/MIDI.md).
#pragma once

#include "bridge/alsa_handles.h"

namespace kavren::alsa {

// Opens a client (duplex, non-blocking) into `out`: 0, or ALSA's negative errno.
int openSeq(SeqHandle& out);

// `seq`, opened with the lowest free number, swapped for a client numbered `preferred` when that
// is free and higher: the free numbers below it are held by throwaway clients meanwhile, and
// all are closed again but the one kept. When another program takes `preferred` first, the
// lowest number stays ours, as without a preference.
void steerClientNumber(SeqHandle& seq, int preferred);

}  // namespace kavren::alsa
