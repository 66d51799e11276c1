/*
 * Holds one approval request at a time, together with its reply and the alert built for it, and
 * turns a request into alert texts. A request enters through ask. It waits until review opens the
 * alert or the menu answers it. It leaves through answer, through withdraw or when a newer ask
 * replaces it. Each exit clears the request and the reply together and closes the alert, and
 * refresh_ follows every change of the pending request.
 */
#include "app/approval_prompt.h"

#include <utility>

namespace kavren {

// With a code, codeLead and code are filled and the text asks the user to compare codes; without
// one, both stay empty and the text warns that the key travels unprotected.
ApprovalAlertText approvalAlertText(const Bridge::ApprovalRequest& request) {
  ApprovalAlertText text;
  text.message = Phrase(QT_TRANSLATE_NOOP("Kavren", "Allow \u201C%1\u201D to control Mixxx?"), {request.name});
  if (request.code) {
    text.codeLead = QT_TRANSLATE_NOOP("Kavren", "Check that the phone shows the same code:");
    text.code = *request.code;
    text.informative = Phrase(QT_TRANSLATE_NOOP("Kavren", "A phone running Kavren at %1 wants to connect over Wi-Fi. "
                                                          "Allow it only if it's yours and the codes match: it will be "
                                                          "able to play, stop and mix in Mixxx. Kavren Vuvo remembers "
                                                          "it from now on."),
                              {request.host});
  } else {
    text.informative = Phrase(QT_TRANSLATE_NOOP("Kavren", "A phone running an older Kavren app at %1 wants to connect "
                                                          "over Wi-Fi. No code can be compared, and its key will travel "
                                                          "unprotected over the network. Allow it only if it's yours: it "
                                                          "will be able to play, stop and mix in Mixxx. Kavren Vuvo "
                                                          "remembers it from now on."),
                              {request.host});
  }
  return text;
}

// An older request is refused with false before the newer one is stored; refresh_ runs last, and
// the alert is not opened here.
void ApprovalPrompt::ask(Bridge::ApprovalRequest request, Bridge::ApprovalReply reply) {
  if (pendingRequest_) {
    // Take the older request out before answering it, so that its reply can never be
    // reached twice, whatever that reply does.
    Bridge::ApprovalReply replaced = std::exchange(pendingReply_, nullptr);
    pendingRequest_.reset();
    if (replaced) replaced(false);
  }
  closeAlert();
  pendingRequest_ = std::move(request);
  pendingReply_ = std::move(reply);
  refresh_();
}

// Any other id is ignored: withdraw(7) while request 1 waits changes nothing.
void ApprovalPrompt::withdraw(std::int64_t id) {
  if (!pendingRequest_ || pendingRequest_->id != id) return;
  pendingRequest_.reset();
  pendingReply_ = nullptr;
  closeAlert();
  refresh_();
}

void ApprovalPrompt::review() {
  if (!pendingRequest_) return;
  if (!alert_) {
    // The alert answers only the request it was built for: a click that reaches an alert
    // after its request left (replaced, withdrawn) changes nothing, and above all never
    // answers the newer request in its place.
    const std::int64_t id = pendingRequest_->id;
    alert_ = buildAlert_(approvalAlertText(*pendingRequest_), [this, id](bool allow) {
      if (pendingRequest_ && pendingRequest_->id == id) answer(allow);
    });
  }
  if (alert_) alert_->bringToFront();
}

// The state is cleared before the reply runs, so a second answer, even one reached from inside the
// reply, finds nothing to answer; answered_ is told last, after the reply and refresh_ have run.
void ApprovalPrompt::answer(bool allow) {
  if (!pendingRequest_) {
    closeAlert();
    return;
  }
  Bridge::ApprovalReply reply = std::exchange(pendingReply_, nullptr);
  // Kept locally because answered_ still needs the request after the optional has been reset.
  const Bridge::ApprovalRequest answered = std::move(*pendingRequest_);
  pendingRequest_.reset();
  closeAlert();
  if (reply) reply(allow);
  refresh_();
  if (answered_) answered_(answered, allow);
}

void ApprovalPrompt::closeAlert() {
  // Moved out first: destroying the window may run code that looks at the prompt again.
  std::unique_ptr<ApprovalAlert> closing = std::move(alert_);
  closing.reset();
}

std::function<void(Bridge::ApprovalRequest, Bridge::ApprovalReply)> askHook(
    std::weak_ptr<ApprovalPrompt> prompt, std::function<void(const Bridge::ApprovalRequest&)> asked) {
  return [prompt = std::move(prompt), asked = std::move(asked)](Bridge::ApprovalRequest request,
                                                                Bridge::ApprovalReply reply) {
    auto self = prompt.lock();
    if (!self) {
      if (reply) reply(false);
      return;
    }
    // Copied because ask consumes the request; asked hears of it once the prompt holds it.
    const Bridge::ApprovalRequest copy = request;
    self->ask(std::move(request), std::move(reply));
    if (asked) asked(copy);
  };
}

std::function<void(std::int64_t)> withdrawHook(std::weak_ptr<ApprovalPrompt> prompt) {
  return [prompt = std::move(prompt)](std::int64_t id) {
    if (auto self = prompt.lock()) self->withdraw(id);
  };
}

}  // namespace kavren
