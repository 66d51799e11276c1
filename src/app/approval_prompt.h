// The user's side of approval requests: the one request waiting for an answer, the alert that
// shows it on request, and the answer handed back to the bridge. Drawing the alert is left to
// an ApprovalAlert (the Qt window in the tray, a fake in tests), so every rule here runs
// without a display.
//
// Rules it must never break: every reply function is called at most once; a request that is
// replaced, refused, allowed or asked after the prompt is gone gets exactly one call; a
// withdrawn request gets none. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/phrase.h"
#include "bridge/bridge.h"

namespace kavren {

// The alert's texts for a request. The question is the window's title and its headline; a
// pairing code stands large on a line of its own, where it cannot wrap into the body text.
struct ApprovalAlertText {
  Phrase message;
  Phrase codeLead;   // empty without a code
  std::string code;  // empty without a code
  Phrase informative;
};
ApprovalAlertText approvalAlertText(const Bridge::ApprovalRequest& request);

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

  ApprovalPrompt(BuildAlert buildAlert, std::function<void()> refresh)
      : buildAlert_(std::move(buildAlert)), refresh_(std::move(refresh)) {}

  // Told after the user answered a request (not after a replacement or a withdrawal), once
  // the reply has been handed to the bridge: the shell says that the phone is now approved.
  void onAnswered(std::function<void(const Bridge::ApprovalRequest&, bool allow)> answered) {
    answered_ = std::move(answered);
  }
  ApprovalPrompt(const ApprovalPrompt&) = delete;
  ApprovalPrompt& operator=(const ApprovalPrompt&) = delete;

  // The bridge's askApproval hook: the newer request replaces (and refuses) the waiting one.
  // The alert does not open by itself; the user opens it from the menu.
  void ask(Bridge::ApprovalRequest request, Bridge::ApprovalReply reply);
  // The bridge's withdrawApproval hook: forgets the request with this id without answering.
  void withdraw(std::int64_t id);

  // Menu and alert commands.
  void review();
  void allow() { answer(true); }
  void deny() { answer(false); }
  void answer(bool allow);
  void closeAlert();

  const std::optional<Bridge::ApprovalRequest>& pendingRequest() const { return pendingRequest_; }
  bool alertOpen() const { return alert_ != nullptr; }

 private:
  BuildAlert buildAlert_;
  std::function<void()> refresh_;
  std::function<void(const Bridge::ApprovalRequest&, bool)> answered_;
  // `pendingApproval`, kept as its two halves.
  std::optional<Bridge::ApprovalRequest> pendingRequest_;
  Bridge::ApprovalReply pendingReply_;
  std::unique_ptr<ApprovalAlert> alert_;
};

// The hooks to install in the bridge. They hold the prompt weakly: once it is gone, a new
// request is refused at once and a withdrawal does nothing.
std::function<void(Bridge::ApprovalRequest, Bridge::ApprovalReply)> askHook(
    std::weak_ptr<ApprovalPrompt> prompt, std::function<void(const Bridge::ApprovalRequest&)> asked = {});
std::function<void(std::int64_t)> withdrawHook(std::weak_ptr<ApprovalPrompt> prompt);

}  // namespace kavren
