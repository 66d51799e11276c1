/*
 * Gathers the clock's reading, any running Mixxx and this computer's addresses into a new
 * LocalFacts at each call.
 */
#include "wire/local_facts.h"

#include "support/local_addresses.h"
#include "wire/running_mixxx.h"

namespace kavren {

LocalFacts localFacts(const Clock& clock) {
  LocalFacts facts;
  facts.now = clock.now();
  facts.mixxx = findRunningMixxx();
  facts.addresses = localAddresses();
  return facts;
}

}  // namespace kavren
