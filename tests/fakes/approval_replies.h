// A pairing request as the bridge hands it to whoever asks the user, and a recorder of the
// answers given to it: for the tests of the places that answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"

namespace kavren::testing {

struct Replies {
  std::vector<std::pair<std::int64_t, bool>> calls;
  Bridge::ApprovalReply replyFor(std::int64_t id) {
    return [this, id](bool allow) { calls.emplace_back(id, allow); };
  }
};

inline Bridge::ApprovalRequest request(std::int64_t id,
                                       std::optional<std::string> code = std::nullopt) {
  return {id, "Ana's phone", "192.168.1.20", std::move(code)};
}

}  // namespace kavren::testing
