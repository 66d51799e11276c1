// The answer function the Wi-Fi link hands up with each approval request. Called with a bool
// (allow or refuse) as before, or with an ApprovalAnswer, which can also say that nobody could
// be asked: a request nobody saw is not a refusal, and must not lock the phone out.
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include "trust/effects.h"

namespace kavren {

class ApprovalReply {
 public:
  ApprovalReply() = default;
  ApprovalReply(std::nullptr_t) {}
  template <typename F>
    requires std::is_invocable_v<F&, ApprovalAnswer>
  ApprovalReply(F f) : answer_(std::move(f)) {}
  // An answer that only knows allow and refuse: "nobody could be asked" reaches it as a refusal.
  template <typename F>
    requires(!std::is_invocable_v<F&, ApprovalAnswer> && std::is_invocable_v<F&, bool>)
  ApprovalReply(F f)
      : answer_([f = std::move(f)](ApprovalAnswer a) mutable { f(a == ApprovalAnswer::allow); }) {}

  void operator()(bool allow) const {
    answer_(allow ? ApprovalAnswer::allow : ApprovalAnswer::deny);
  }
  void operator()(ApprovalAnswer answer) const { answer_(answer); }
  explicit operator bool() const { return static_cast<bool>(answer_); }

 private:
  std::function<void(ApprovalAnswer)> answer_;
};

}  // namespace kavren
