#include "service/status_printer.h"
#include "wire/status_summary.h"

#include <gtest/gtest.h>

namespace kavren {
namespace {

// The printer has no timer: after each change it is shown again when "answering" runs out.
TEST(StatusPrinter, PrintsChangesOnceAndSaysWhenAnsweringRunsOut) {
  const Time start{std::chrono::seconds(1000)};
  std::vector<std::string> printed;
  StatusPrinter printer([&](std::string_view line) { printed.emplace_back(line); });
  BridgeStatus status;
  printer.show(status, start);
  EXPECT_FALSE(StatusPrinter::recheckAfter(status, start));
  status.lastFromMixxx = start;
  status.wifiPhone = "Ana";
  printer.show(status, start + 1.0);
  printer.show(status, start + 2.0);
  ASSERT_TRUE(StatusPrinter::recheckAfter(status, start + 2.0));
  EXPECT_DOUBLE_EQ(*StatusPrinter::recheckAfter(status, start + 2.0), kMixxxAnsweringSeconds - 2.0);
  const Time runsOut = start + *StatusPrinter::recheckAfter(status, start + 2.0) + 2.0;
  printer.show(status, runsOut);
  EXPECT_FALSE(StatusPrinter::recheckAfter(status, runsOut));
  // Nothing at the start: "not connected" is where it begins.
  const std::vector<std::string> expected = {"Phone: Ana \u00B7 Wi-Fi", "Mixxx: answering",
                                             "Mixxx: not answering"};
  EXPECT_EQ(printed, expected);
}

}  // namespace
}  // namespace kavren
