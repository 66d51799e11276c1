// The trust engine's owners (key_store.h, approval_desk.h, pairing_sessions.h, active_phone.h,
// legacy_admissions.h) each hold their fields privately, change them only through their named
// operations, and can check their own invariants (checkInvariants, run after every engine entry
// point in debug builds and by the fuzzer). None of them does I/O: what must leave the engine
// goes into the caller's Effects.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kavren {

// Aborts with `what` when an owner's invariant does not hold. Checked in every build: the
// fuzzer runs release builds and relies on these.
inline void requireInvariant(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "trust invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace kavren
