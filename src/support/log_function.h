// The shape of the logging function handed to the parts that write log lines of their own
// (the program passes `kavren::log`; tests pass a recorder). It takes one message without its
// time stamp or line feed. Never pass it key text or any other secret.
#pragma once

#include <functional>
#include <string_view>

namespace kavren {

using LogFunction = std::function<void(std::string_view)>;

}  // namespace kavren
