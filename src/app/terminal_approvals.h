// Approval requests answered on the terminal, for the headless run. At most one request is
// open; a newer one replaces it (the older is refused), a withdrawn one is never answered, and
// every reply function is called at most once. Without a terminal on standard input requests
// are refused at once. Main-queue only; answer lines come from a reader thread via the main
// queue (see headless.cpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge.h"

namespace kavren {

class TerminalApprovals {
 public:
  using Print = std::function<void(std::string_view)>;

  TerminalApprovals(bool interactive, Print print)
      : interactive_(interactive), print_(std::move(print)) {}

  // The bridge's askApproval and withdrawApproval hooks.
  void ask(const Bridge::ApprovalRequest& request, Bridge::ApprovalReply reply);
  void withdraw(std::int64_t id);
  // One line typed by the user: "y" or "yes" (any case) allows, anything else refuses.
  void answerLine(std::string_view line);

  bool pending() const { return pending_.has_value(); }

 private:
  struct Open {
    Bridge::ApprovalRequest request;
    Bridge::ApprovalReply reply;
  };
  bool interactive_;
  Print print_;
  std::optional<Open> pending_;
  std::string lastUnasked_;
};

}  // namespace kavren
