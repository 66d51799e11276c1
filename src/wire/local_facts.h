// What a front end's own machine says now, beside the service's snapshot (menu_model.h): the
// clock, a running Mixxx, this computer's addresses. Read afresh at each call.
#pragma once

#include "support/clock.h"
#include "wire/menu_model.h"

namespace kavren {

// `loginEnabled` is left false: only the tray knows its login item.
LocalFacts localFacts(const Clock& clock);

}  // namespace kavren
