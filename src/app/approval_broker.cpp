#include "app/approval_broker.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace kavren {

void ApprovalBroker::ask(const Bridge::ApprovalRequest& request, Bridge::ApprovalReply reply) {
  const bool someoneCanAnswer =
      socketListening_ || std::any_of(answerers_.begin(), answerers_.end(),
                                      [](const Answerer& answerer) { return answerer.canAnswer; });
  if (!someoneCanAnswer) {
    // Nobody refused, so the phone is not locked out; it asks again at every ping, and one
    // notice per phone is enough.
    if (unanswerable_ && request.host != lastUnasked_) unanswerable_(request);
    lastUnasked_ = request.host;
    reply(ApprovalAnswer::unanswerable);
    return;
  }
  // A newer request replaces the open one, which is refused.
  if (request_) {
    const std::int64_t replaced = request_->id;
    auto oldReply = std::move(reply_);
    request_.reset();
    reply_ = nullptr;
    withdrawAll(replaced);
    oldReply(false);
  }
  request_ = request;
  reply_ = std::move(reply);
  const std::uint64_t generation = ++generation_;
  for (std::size_t i = 0; i < answerers_.size(); ++i) {
    // An answerer may answer at once (or a later one may be gone already): check each time.
    if (!request_ || generation_ != generation) break;
    answerers_[i].ask(request, [this, generation, i](bool allow) {
      if (request_ && generation_ == generation) settle(allow, i);
    });
  }
}

void ApprovalBroker::withdraw(std::int64_t id) {
  if (!request_ || request_->id != id) return;
  request_.reset();
  reply_ = nullptr;
  withdrawAll(id);
}

void ApprovalBroker::withdrawAll(std::int64_t id) {
  for (auto& answerer : answerers_) {
    if (answerer.withdraw) answerer.withdraw(id);
  }
}

void ApprovalBroker::settle(bool allow, std::optional<std::size_t> from) {
  const Bridge::ApprovalRequest request = *request_;
  auto reply = std::move(reply_);
  request_.reset();
  reply_ = nullptr;
  ++generation_;
  for (std::size_t i = 0; i < answerers_.size(); ++i) {
    if (from && *from == i) continue;
    if (answerers_[i].answered) {
      answerers_[i].answered(request, allow);
    } else if (answerers_[i].withdraw) {
      answerers_[i].withdraw(request.id);
    }
  }
  reply(allow);
}

ApprovalBroker::Outcome ApprovalBroker::approve(const std::optional<std::string>& code) {
  if (!request_) return Outcome::noRequest;
  if (!request_->code) {
    if (code) return Outcome::noCodeToCheck;
    settle(true, std::nullopt);
    return Outcome::allowed;
  }
  if (!code) return Outcome::codeNeeded;
  // A code that differs means the phone on screen is not the one asking: refuse it. The
  // comparison takes the same time whatever digit differs.
  const std::string& expected = *request_->code;
  const bool same = code->size() == expected.size() &&
                    CRYPTO_memcmp(code->data(), expected.data(), expected.size()) == 0;
  settle(same, std::nullopt);
  return same ? Outcome::allowed : Outcome::wrongCode;
}

ApprovalBroker::Outcome ApprovalBroker::deny() {
  if (!request_) return Outcome::noRequest;
  settle(false, std::nullopt);
  return Outcome::refused;
}

}  // namespace kavren
