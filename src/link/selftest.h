// The built-in known-answer test behind "--self-test".
#pragma once

namespace kavren {

// LinkV2::selfTest, then LinkV3::selfTest only when the first passed.
bool runSelfTest();

}  // namespace kavren
