// Where a datagram came from, as the network adapter names it. The trust rules key phones and
// strangers by it; only the network layer makes one.
#pragma once

#include <optional>
#include <string>

namespace kavren {

struct Endpoint {
  // The platform's text for the endpoint: "192.168.1.20:53012", "[fe80::1%wlan0]:53012".
  std::string text;
  // The address part of an address-and-port endpoint; none for any other kind.
  std::optional<std::string> host;
};

}  // namespace kavren
