// The bridge's owner as a test sees it: each event goes to a function the test may set before
// the bridge is created. Without `ask` the bridge has nobody to ask.
#pragma once

#include <cstdint>
#include <functional>

#include "bridge/bridge.h"

namespace kavren::testing {

struct HookEvents final : Bridge::Events {
  std::function<void()> change;
  std::function<void(Bridge::ApprovalRequest, Bridge::ApprovalReply)> ask;
  std::function<void(std::int64_t)> withdraw;

  void onChange() override {
    if (change) change();
  }
  void askApproval(Bridge::ApprovalRequest request, Bridge::ApprovalReply reply) override {
    if (ask) ask(std::move(request), std::move(reply));
  }
  void withdrawApproval(std::int64_t id) override {
    if (withdraw) withdraw(id);
  }
  bool canAsk() const override { return static_cast<bool>(ask); }
};

}  // namespace kavren::testing
