// The tray's view of the service's open approval request: the menu's rows, and the alert that
// shows it on request. It holds no reply: an answer goes to the service with the request's id,
// and the service decides (the first answer wins). Drawing the alert is left to an
// ApprovalAlert (the Qt window in the tray, a fake in tests), so every rule here runs without a
// display.
//
// Rules it must never break: an alert answers only the request it was built for; a request the
// user answered here is not shown again while the service catches up. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "wire/phrase.h"
#include "wire/service_state.h"

namespace kavren {

// The alert's texts for a request. The question is the window's title and its headline; a
// pairing code stands large on a line of its own, where it cannot wrap into the body text.
struct ApprovalAlertText {
  Phrase message;
  Phrase codeLead;   // empty without a code
  std::string code;  // empty without a code
  Phrase informative;
  Phrase moreWaiting;  // empty when no other phone asks
};
// `moreWaiting`: how many other requests wait behind this one.
ApprovalAlertText approvalAlertText(const ApprovalRequest& request, std::size_t moreWaiting = 0);

// One alert window, built for one request. Destroying it removes the window from the screen.
class ApprovalAlert {
 public:
  virtual ~ApprovalAlert() = default;
  // Shows the window above others and gives it the keyboard.
  virtual void bringToFront() = 0;
};

class ApprovalPrompt {
 public:
  // Builds the alert for a request; its buttons call `answer` with true ("Allow") or false
  // ("Don't Allow"), at most once per click.
  using BuildAlert = std::function<std::unique_ptr<ApprovalAlert>(
      const ApprovalAlertText& text, std::function<void(bool allow)> answer)>;
  // Hands the user's answer for request `id` to the service.
  using SendAnswer = std::function<void(std::int64_t id, bool allow)>;

  ApprovalPrompt(BuildAlert buildAlert, SendAnswer sendAnswer)
      : buildAlert_(std::move(buildAlert)), sendAnswer_(std::move(sendAnswer)) {}
  ApprovalPrompt(const ApprovalPrompt&) = delete;
  ApprovalPrompt& operator=(const ApprovalPrompt&) = delete;

  // The request the service shows now, and how many more wait behind it. An alert for any other
  // request closes.
  void show(const std::optional<ApprovalRequest>& request, std::size_t moreWaiting = 0);

  // Menu and alert commands.
  void review();
  void allow() { answer(true); }
  void deny() { answer(false); }
  void answer(bool allow);
  void closeAlert();

  const std::optional<ApprovalRequest>& pendingRequest() const { return pendingRequest_; }
  bool alertOpen() const { return alert_ != nullptr; }

 private:
  BuildAlert buildAlert_;
  SendAnswer sendAnswer_;
  std::optional<ApprovalRequest> pendingRequest_;
  std::size_t moreWaiting_ = 0;
  // Answered here; the service's next word about it may still show it open.
  std::optional<std::int64_t> answeredId_;
  std::unique_ptr<ApprovalAlert> alert_;
};

}  // namespace kavren
