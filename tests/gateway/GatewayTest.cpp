// These run behind a real miniupnpd; see support/gateway.sh.

#include <gmock/gmock.h>

#include "net/Gateway.h"
#include "net/PortForwarder.h"
#include "net/UDPManager.h"
#include "protocol/Dispatcher.h"
#include "support/Helpers.h"

namespace kelo {
namespace {

constexpr uint16_t kPort = 5000;
// The gateway must be set up to refuse this external port; the refusal test expects its error 606.
constexpr uint16_t kRefusedPort = 7000;

// A failed ASSERT leaves this helper alone, so the calling test carries on after it.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

struct GatewayTest : testing::Test {
  static bool add(PortForwarder& forwarder, uint16_t local, uint16_t external) {
    // Shared with the callback, so that it exists for as long as either side may use it.
    const auto outcomes = std::make_shared<Collected<bool>>();
    forwarder.add_port(local, external, [outcomes](bool mapped) { outcomes->add(mapped); });
    return outcomes->wait_for(1).at(0);
  }

  int mapping_of(uint16_t external) const { return get_upnp_port_mapping(gateway, external); }

  LogCapture log;
  const Gateway gateway = find_gateway_device().value();
};

TEST_F(GatewayTest, AMappingLetsADatagramInAndRemovalRemovesIt) {
  Collected<std::string> senders;
  UDPManager manager;
  const auto note = [&](ByteSpan, const Endpoint& from, uint16_t) {
    senders.add(from.address().to_string());
  };
  // Opened before the mapping is used, so that the datagram finds a receiver. senders is declared
  // before manager and so outlives it.
  manager.open_port(kPort, note, nullptr, {});
  PortForwarder forwarder(1h);
  ASSERT_TRUE(add(forwarder, kPort, 6000));
  // Sent from the outside namespace to external port 6000, it must arrive at local port 5000 with
  // its sender's address intact.
  run("ip netns exec outside bash -c 'echo hello > /dev/udp/11.0.0.1/6000'");
  EXPECT_THAT(senders.wait_for(1), testing::ElementsAre("11.0.0.2"));

  EXPECT_TRUE(forwarder.remove_port(kPort));
  EXPECT_EQ(forwarder.external_port(kPort), 0);
  EXPECT_EQ(mapping_of(6000), 0);
}

TEST_F(GatewayTest, ATakenPortMovesToTheNextButNeverToZero) {
  PortForwarder forwarder(1h);
  // Takes both ports that the forwarder will try first, for local ports that are not its own.
  add_upnp_port_mapping(gateway, kPort, 1234);
  add_upnp_port_mapping(gateway, 65535, 1235);
  // External port 0 asks for the local number. 5000 is taken, so 5001 follows; after 65535 the
  // next number would wrap to 0, which is skipped for 1.
  ASSERT_TRUE(add(forwarder, kPort, 0));
  ASSERT_TRUE(add(forwarder, 5100, 65535));
  EXPECT_EQ(forwarder.external_port(kPort), kPort + 1);
  EXPECT_EQ(forwarder.external_port(5100), 1);

  // One that the gateway has lost counts as removed.
  delete_upnp_port_mapping(gateway, 1);
  EXPECT_TRUE(forwarder.remove_all_ports());
  EXPECT_EQ(mapping_of(kPort + 1), 0);
  // Removing all ports must spare the mapping that the forwarder did not make.
  EXPECT_EQ(mapping_of(kPort), 1234);

  // With 6000 to 6029 all taken, the search must give up before it gets to 6030.
  for (uint16_t port = 6000; port < 6030; ++port) add_upnp_port_mapping(gateway, port, port);
  EXPECT_FALSE(add(forwarder, kPort, 6000));
  EXPECT_EQ(log.count("unable to find valid upnp port for mapping"), 1U);
}

TEST_F(GatewayTest, ALostMappingIsRestored) {
  PortForwarder forwarder(200ms);
  ASSERT_TRUE(add(forwarder, kPort, 0));
  // Waits for a refresh that finds the mapping in place, so that the later one is due to the loss.
  ASSERT_TRUE(log.wait_for("not refreshing port 5000"));
  run("ip netns exec gateway nft flush chain inet filter prerouting_miniupnpd");
  // The daemon rereads its rules only after a change of its own.
  add_upnp_port_mapping(gateway, 6000, 6000);
  ASSERT_TRUE(log.wait_for("succesfully refreshed port 5000"));
  EXPECT_EQ(mapping_of(kPort), kPort);
}

TEST_F(GatewayTest, ARefusalIsGivenUpAfterSixTriesOrAtTheEnd) {
  // Counts over the whole gateway log, so the exact count of 6 holds only if the log has no such
  // lines when the test starts.
  const auto tries = [] {
    const std::string text = read_file("/run/gateway.log");
    size_t count = 0;
    for (size_t at = 0; (at = text.find("AddPortMapping: ext port", at)) != std::string::npos;
         ++at) {
      ++count;
    }
    return count;
  };
  Collected<bool> outcomes;
  {
    PortForwarder forwarder(1h);
    EXPECT_FALSE(add(forwarder, kPort, kRefusedPort));
    EXPECT_EQ(tries(), 6U);
    EXPECT_EQ(log.count("failed adding mapping port 5000 - last error: 606"), 1U);
    forwarder.add_port(kPort, kRefusedPort, [&](bool mapped) { outcomes.add(mapped); });
    // The seventh try shows that the second request is under way. Leaving the scope then destroys
    // the forwarder, which must stop short of twelve tries and not call back.
    ASSERT_TRUE(eventually([&] { return tries() > 6; }));
  }
  EXPECT_LT(tries(), 12U);
  EXPECT_TRUE(outcomes.items().empty());
}

TEST_F(GatewayTest, ADispatcherLeavesNoMappingEvenOneStillBeingMade) {
  const auto manager = std::make_shared<UDPManager>();
  // The first moment closes the dispatcher with its mapping made, the second while it may still be
  // in the making.
  for (const char* moment : {"successfully mapped port", "starting port forwarder"}) {
    // A new capture for each round, so that lines from the first cannot satisfy the second.
    const LogCapture progress;
    const auto dispatcher = std::make_shared<Dispatcher>(manager);
    ASSERT_TRUE(dispatcher->open(kPort, kPort, /*forward=*/true, nullptr));
    ASSERT_TRUE(progress.wait_for(moment)) << testing::PrintToString(progress.lines());
    // The mapping is looked up right afterwards without waiting, so close() must not return before
    // it is gone.
    dispatcher->close();
    EXPECT_EQ(mapping_of(kPort), 0) << moment << testing::PrintToString(progress.lines());
  }
}

}  // namespace
}  // namespace kelo
