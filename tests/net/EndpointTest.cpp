#include <gtest/gtest.h>

#include <cstdlib>

#include "support/Loopback.h"

namespace kelo {
namespace {

TEST(Endpoint, PrivateAddresses) {
  for (const char* text :
       {"127.0.0.1", "10.255.255.255", "172.16.0.0", "172.31.255.255", "192.168.1.1"}) {
    EXPECT_TRUE(is_private_address(endpoint(text, 0).address())) << text;
  }
  for (const char* text :
       {"127.0.0.2", "172.15.255.255", "172.32.0.0", "169.254.1.1", "192.169.0.1", "::1"}) {
    EXPECT_FALSE(is_private_address(endpoint(text, 0).address())) << text;
  }
}

// This host's networks are those of its interfaces, by their masks. The sandbox has only the
// loopback one, to which the test adds a network of its own before it first asks.
TEST(Endpoint, OwnSubnets) {
  ASSERT_EQ(std::system("ip address add 192.0.2.7/24 dev lo"), 0);
  for (const char* text : {"127.0.0.1", "127.9.9.9", "192.0.2.7", "192.0.2.200", "192.0.2.0"}) {
    EXPECT_TRUE(is_on_own_subnet(endpoint(text, 0).address())) << text;
  }
  for (const char* text : {"192.0.3.1", "192.0.1.255", "10.0.0.1", "198.18.0.1", "::1"}) {
    EXPECT_FALSE(is_on_own_subnet(endpoint(text, 0).address())) << text;
  }
}

TEST(Endpoint, Resolving) {
  ErrorCode error;
  EXPECT_EQ(resolve_endpoint("192.0.2.4", error), endpoint("192.0.2.4", 0));
  EXPECT_EQ(resolve_endpoint("192.0.2.4:3000", error), endpoint("192.0.2.4", 3000));
  EXPECT_EQ(resolve_endpoint("localhost:", error), loopback(0));
  EXPECT_FALSE(error);
  EXPECT_EQ(resolve_endpoint("192.0.2.4:no-such-service", error), g_anyEndpoint);
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace kelo
