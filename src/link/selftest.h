// The built-in known-answer test behind "--self-test": signed frames, the replay window,
// pairing and signed replies, checked against answers from an independent implementation.
// Prints nothing and touches no state; the caller prints the result line.
#pragma once

#include "link/known_answers.h"

namespace kavren {

// LinkV2::selfTest, then LinkV3::selfTest only when the first passed.
bool runSelfTest();

// The two halves against any set of known answers; LinkV2::selfTest and LinkV3::selfTest use
// builtInKnownAnswers(). True only when every check holds.
namespace LinkV2 {
bool selfTestWith(const KnownAnswers& answers);
}
namespace LinkV3 {
bool selfTestWith(const KnownAnswers& answers);
}

}  // namespace kavren
