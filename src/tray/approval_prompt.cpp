/*
 * Turns an approval request into alert texts, and keeps the prompt's one pending request and its
 * alert in step with the service's snapshots. show() takes each snapshot and closes an alert that
 * no longer matches it, review() builds the alert lazily, and answer() drops the request before
 * sending the answer. answeredId_ hides a request answered here until a snapshot names another
 * request or none.
 */
#include "tray/approval_prompt.h"

#include <utility>

namespace kavren {

ApprovalAlertText approvalAlertText(const ApprovalRequest& request, std::size_t moreWaiting) {
  ApprovalAlertText text;
  if (moreWaiting == 1) {
    text.moreWaiting = QT_TRANSLATE_NOOP(
        "Kavren", "1 more phone is asking to connect; it is shown after this one.");
  } else if (moreWaiting > 1) {
    text.moreWaiting = Phrase(QT_TRANSLATE_NOOP("Kavren",
                                                "%1 more phones are asking to connect; each is "
                                                "shown in turn after this one."),
                              {std::to_string(moreWaiting)});
  }
  text.message =
      Phrase(QT_TRANSLATE_NOOP("Kavren", "Allow \u201C%1\u201D to control Mixxx?"), {request.name});
  // Without a code, codeLead and code stay empty and the body warns instead that nothing can be
  // compared.
  if (request.code) {
    text.codeLead = QT_TRANSLATE_NOOP("Kavren", "Check that the phone shows the same code:");
    text.code = *request.code;
    text.informative =
        Phrase(QT_TRANSLATE_NOOP("Kavren",
                                 "A phone running Kavren at %1 wants to connect over Wi-Fi. "
                                 "Allow it only if it's yours and the codes match: it will be "
                                 "able to play, stop and mix in Mixxx. Kavren Vuvo remembers "
                                 "it from now on."),
               {request.host});
  } else {
    text.informative =
        Phrase(QT_TRANSLATE_NOOP("Kavren",
                                 "A phone running an older Kavren app at %1 wants to connect "
                                 "over Wi-Fi. No code can be compared, and its key will travel "
                                 "unprotected over the network. Allow it only if it's yours: it "
                                 "will be able to play, stop and mix in Mixxx. Kavren Vuvo "
                                 "remembers it from now on."),
               {request.host});
  }
  return text;
}

void ApprovalPrompt::show(const std::optional<ApprovalRequest>& request, std::size_t moreWaiting) {
  moreWaiting_ = moreWaiting;
  std::optional<ApprovalRequest> shown = request;
  // A snapshot still naming the request answered here predates the answer, so it counts as showing
  // nothing.
  if (shown && answeredId_ == shown->id) shown.reset();
  // The alert stays open only while the same id stays pending, and it keeps the texts it was built
  // with.
  if (!shown || !pendingRequest_ || pendingRequest_->id != shown->id) closeAlert();
  // Checked against the raw request, not shown: after answering 1, the snapshots 1, none, 3 keep 1
  // hidden, then clear answeredId_, then show 3.
  if (!request || request->id != answeredId_) answeredId_.reset();
  pendingRequest_ = std::move(shown);
}

void ApprovalPrompt::review() {
  if (!pendingRequest_) return;
  if (!alert_) {
    // The alert answers only the request it was built for: a click that reaches an alert
    // after its request left (replaced, withdrawn) changes nothing, and above all never
    // answers the newer request in its place.
    const std::int64_t id = pendingRequest_->id;
    alert_ = buildAlert_(approvalAlertText(*pendingRequest_, moreWaiting_), [this, id](bool allow) {
      if (pendingRequest_ && pendingRequest_->id == id) answer(allow);
    });
  }
  if (alert_) alert_->bringToFront();
}

void ApprovalPrompt::answer(bool allow) {
  // With nothing pending, a click only closes the alert, so a second deny() sends nothing.
  if (!pendingRequest_) {
    closeAlert();
    return;
  }
  const std::int64_t id = pendingRequest_->id;
  answeredId_ = id;
  // The request goes before the alert closes, so code run while the window is destroyed finds
  // nothing pending; the answer is sent last.
  pendingRequest_.reset();
  closeAlert();
  sendAnswer_(id, allow);
}

void ApprovalPrompt::closeAlert() {
  // Moved out first: destroying the window may run code that looks at the prompt again.
  std::unique_ptr<ApprovalAlert> closing = std::move(alert_);
  closing.reset();
}

}  // namespace kavren
