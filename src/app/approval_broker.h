// The one open approval request, shared by every place that can answer it: the tray's alert,
// the terminal's prompt and `kavren-vuvo approve` / `deny` over the control socket. The
// bridge's askApproval and withdrawApproval hooks land here; each answerer is asked in turn,
// the first answer wins and goes to the bridge, and the request is withdrawn from the others.
// Every reply the bridge handed over is called at most once, a withdrawn one never.
// Main-queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"

namespace kavren {

class ApprovalBroker {
 public:
  struct Answerer {
    // Given the request and a reply that answers for everyone.
    std::function<void(const Bridge::ApprovalRequest&, Bridge::ApprovalReply)> ask;
    // The request went away: the phone stopped asking or a newer request replaced it.
    std::function<void(std::int64_t id)> withdraw;
    // Another answerer answered it; when null, `withdraw` is called instead.
    std::function<void(const Bridge::ApprovalRequest&, bool allowed)> answered;
    // False for one that only tells where to answer (a terminal-less run's notice).
    bool canAnswer = true;
  };

  // What approve() and deny() did.
  enum class Outcome {
    allowed,
    refused,
    noRequest,
    wrongCode,        // refused: the code typed is not the phone's
    codeNeeded,       // left open: the phone shows a code, which must be typed
    noCodeToCheck,    // left open: the phone shows no code; allowing takes --no-code
  };

  // Called for a request that nobody can answer (no answerer and no control socket): it is
  // then refused at once.
  explicit ApprovalBroker(std::function<void(const Bridge::ApprovalRequest&)> unanswerable = nullptr)
      : unanswerable_(std::move(unanswerable)) {}

  void addAnswerer(Answerer answerer) { answerers_.push_back(std::move(answerer)); }
  // Whether `kavren-vuvo approve` can reach this program.
  void setSocketListening(bool listening) { socketListening_ = listening; }

  // The bridge's hooks.
  void ask(const Bridge::ApprovalRequest& request, Bridge::ApprovalReply reply);
  void withdraw(std::int64_t id);

  const std::optional<Bridge::ApprovalRequest>& pending() const { return request_; }

  // The control socket's answers. `code` is what the user typed; nothing means --no-code.
  Outcome approve(const std::optional<std::string>& code);
  Outcome deny();

 private:
  // Ends the open request with `allow`; every answerer but `from` hears how.
  void settle(bool allow, std::optional<std::size_t> from);
  void withdrawAll(std::int64_t id);

  std::function<void(const Bridge::ApprovalRequest&)> unanswerable_;
  std::string lastUnasked_;
  std::vector<Answerer> answerers_;
  bool socketListening_ = false;
  std::optional<Bridge::ApprovalRequest> request_;
  Bridge::ApprovalReply reply_;
  // Tells a late reply for an earlier request from one for the open request.
  std::uint64_t generation_ = 0;
};

}  // namespace kavren
