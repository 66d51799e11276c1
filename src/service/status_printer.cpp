/*
 * Prints the phone and Mixxx lines only when their value differs from the last one shown, and
 * works out how long "answering" still lasts from the time of Mixxx's last message.
 */
#include "service/status_printer.h"

#include <algorithm>

#include "wire/status_summary.h"

namespace kavren {

void StatusPrinter::show(const BridgeStatus& status, Time now) {
  const auto phone = phoneLabel(status);
  if (phone != phone_) {
    phone_ = phone;
    print_(phone ? "Phone: " + *phone : std::string("Phone: not connected"));
  }
  const bool answering = mixxxAnswering(status, now);
  if (answering != answering_) {
    answering_ = answering;
    print_(answering ? "Mixxx: answering" : "Mixxx: not answering");
  }
}

std::optional<double> StatusPrinter::recheckAfter(const BridgeStatus& status, Time now) {
  if (!mixxxAnswering(status, now)) return std::nullopt;
  // This is never negative. It is the rest of the answering window since Mixxx last sent: 2 s
  // after that message, it leaves kMixxxAnsweringSeconds - 2.
  return std::max(0.0, kMixxxAnsweringSeconds - secondsBetween(*status.lastFromMixxx, now));
}

}  // namespace kavren
