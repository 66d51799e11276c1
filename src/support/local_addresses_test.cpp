#include "support/local_addresses.h"

#include <algorithm>
#include <set>

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace kavren {
namespace {

// Whatever network the test machine has (none at all inside a private namespace), every
// entry must be an address a phone could be given: parseable, not loopback, listed once.
TEST(LocalAddresses, ListsParseableNonLoopbackAddressesOnce) {
  const auto addresses = localAddresses();
  std::set<std::string> seen;
  bool sawV6 = false;
  for (const std::string& text : addresses) {
    EXPECT_TRUE(seen.insert(text).second) << text << " listed twice";
    const std::string bare = text.substr(0, text.find('%'));
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
      EXPECT_FALSE(sawV6) << "IPv4 " << text << " after an IPv6 address";
      EXPECT_NE(bare.rfind("127.", 0), 0u) << text;
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, bare.c_str(), &v6), 1) << text;
      sawV6 = true;
      EXPECT_FALSE(IN6_IS_ADDR_LOOPBACK(&v6)) << text;
      EXPECT_EQ(IN6_IS_ADDR_LINKLOCAL(&v6), text.find('%') != std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace kavren
