#include "link/selftest.h"

namespace kavren {

// Placeholder until the protocol lands.
bool runSelfTest() { return false; }

}  // namespace kavren
