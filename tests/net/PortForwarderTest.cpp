// The tests with a gateway are in tests/gateway.

#include "net/PortForwarder.h"

#include <gmock/gmock.h>

#include "support/Helpers.h"

namespace kelo {
namespace {

TEST(PortForwarder, WithoutAGatewayEverythingFailsWithinOneSearch) {
  const LogCapture log;
  Collected<bool> outcomes;
  PortForwarder forwarder(1h);
  const Microseconds taken = time_taken([&] {
    forwarder.add_port(5000, 0, [&](bool mapped) { outcomes.add(mapped); });
    EXPECT_THAT(outcomes.wait_for(1), testing::ElementsAre(false));
    EXPECT_FALSE(forwarder.remove_port(5000));
  });
  EXPECT_LT(taken, 3s);
  EXPECT_EQ(log.count("no upnp device found"), 1U);
  EXPECT_FALSE(forwarder.remove_all_ports());
}

TEST(PortForwarder, MayBeReleasedByItsOwnCallback) {
  const LogCapture log;
  auto forwarder = std::make_unique<PortForwarder>(1h);
  std::mutex mutex;
  {
    std::lock_guard adding(mutex);
    forwarder->add_port(5000, 0, [&](bool /*mapped*/) {
      std::lock_guard lock(mutex);
      forwarder.reset();
    });
  }
  EXPECT_TRUE(log.wait_for("exiting port forwarder worker thread"));
}

}  // namespace
}  // namespace kelo
