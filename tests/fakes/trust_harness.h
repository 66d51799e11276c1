// A bridge on fakes whose user interface is a desk of approval requests that the test answers,
// with phones that can be approved in the protected store before the bridge starts. The
// starting point of the tests of what the Wi-Fi layer alone decides: the 8 ms repeat, the
// 0.2 s notice, the stores, the listener and its stranger screen, MIDI reaching the port. What
// the trust rules decide is tested on the engine itself (engine_harness.h).
#pragma once

#include <string>
#include <vector>

#include "fakes/bridge_harness.h"
#include "fakes/test_phone.h"

namespace kavren::testing {

struct TrustHarness : BridgeHarness {
  std::vector<Bridge::ApprovalRequest> asked;
  std::vector<Bridge::ApprovalReply> replies;
  std::vector<std::int64_t> withdrawn;

  explicit TrustHarness(bool withHooks = true) {
    if (!withHooks) return;
    events.ask = [this](Bridge::ApprovalRequest request, Bridge::ApprovalReply reply) {
      asked.push_back(std::move(request));
      replies.push_back(std::move(reply));
    };
    events.withdraw = [this](std::int64_t id) { withdrawn.push_back(id); };
  }

  // An approved phone as an earlier run stored it; call before start().
  void approve(const std::string& key, const std::string& name, bool signs = false,
               bool signedReplies = false, std::int64_t counter = 0) {
    secrets.items["approvedPhones"][key] = name;
    if (signs || signedReplies || counter)
      secrets.items["approvedPhonesV2"][key] = {
          {"signs", signs}, {"replies", signedReplies}, {"counter", counter}};
  }

  void start() {
    bridge->start();
    time.runReady();
  }

  // The user answers the latest request.
  void answer(bool allow) {
    replies.back()(allow);
    time.runReady();
  }

  phone::Phone phoneAt(const std::string& address, int port, std::string key = "") {
    return phone::Phone{network, ipv4(address, port), std::move(key)};
  }

  // Starts the bridge with `key` approved and its phone at 192.168.1.20:53012 active after one
  // ping (signed when the key signs), its reply read.
  phone::Phone startPlaying(const std::string& key, bool signs = false) {
    approve(key, "DJ Phone", signs, signs);
    start();
    auto phone = phoneAt("192.168.1.20", 53012, key);
    if (signs) {
      phone.signedPing(phone::kPingV3, "DJ Phone");
    } else {
      phone.ping("DJ Phone");
    }
    time.runReady();
    phone.replies();
    return phone;
  }

  int count(const std::string& line) const {
    int n = 0;
    for (const auto& l : lines) n += l == line;
    return n;
  }
};

}  // namespace kavren::testing
