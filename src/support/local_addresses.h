// This computer's own network addresses, as texts a person types into the phone app:
// every IPv4 and IPv6 address on an interface that is up, loopback left out. Read fresh on
// each call (addresses come and go with the network); never blocks on the network.
#pragma once

#include <string>
#include <vector>

namespace kavren {

// IPv4 addresses first, then IPv6, each in interface order, without duplicates. An IPv6
// link-local address carries its interface ("fe80::1%wlan0"), without which it cannot be
// reached. Empty when the computer has no network or the list cannot be read.
std::vector<std::string> localAddresses();

}  // namespace kavren
