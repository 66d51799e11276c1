// The headless run's front end: status changes and approval requests printed on the terminal,
// and the user's typed answers handed to the service. Without a terminal on standard input (a
// service, an SSH command) it only says where to answer, `kavren-vuvo approve CODE` or `deny`.
// Main-queue only; typed lines come from a reader thread via the main queue (see headless.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/service.h"
#include "service/status_printer.h"
#include "support/clock.h"

namespace kavren {

class TerminalFrontEnd final : public Service::FrontEnd {
 public:
  using Print = std::function<void(std::string_view)>;

  TerminalFrontEnd(Service& service, const Clock& clock, bool interactive, Print print)
      : service_(service),
        clock_(clock),
        interactive_(interactive),
        print_(print),
        printer_(std::move(print)) {}

  void changed(const Service::Snapshot& snapshot) override;
  void asked(const ApprovalRequest& request) override;
  void closed(const ApprovalRequest& request, Service::Closed how) override;
  std::string asksWhere() const override { return interactive_ ? "in the terminal" : ""; }

  // One line typed by the user: "y" or "yes" (any case) allows, anything else refuses.
  void answerLine(std::string_view line);

 private:
  Service& service_;
  const Clock& clock_;
  bool interactive_;
  Print print_;
  StatusPrinter printer_;
  // The request whose question is on the terminal.
  std::optional<std::int64_t> asking_;
};

}  // namespace kavren
