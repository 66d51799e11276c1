/*
 * Prints a line only when the phone label or Mixxx's answering state differs from what was last
 * printed, so repeated calls with the same status stay silent.
 */
#include "app/status_printer.h"

#include "app/status_summary.h"

namespace kavren {

void StatusPrinter::show(const Bridge::Status& status, Time now) {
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

}  // namespace kavren
