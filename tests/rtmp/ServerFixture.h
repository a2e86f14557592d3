#pragma once

#include <gmock/gmock.h>

#include "rtmp/RTMPConnection.h"
#include "rtmp/TCPServer.h"
#include "support/Broadcast.h"
#include "support/Loopback.h"
#include "support/Publications.h"
#include "support/RTMPClient.h"
#include "support/Tracker.h"

namespace kelo {

// A listening RTMP server. Its streams never join a swarm unless the test starts a tracker.
struct ServerFixture : testing::Test {
  static constexpr uint16_t kPort = 1935;

  ServerFixture() { server.start(loopback(0).address(), kPort); }

  // The stream that players of the test broadcast are attached to.
  std::shared_ptr<PeerWrapper> viewer_stream() const {
    return factory->create_viewer(loopback(Tracker::kPort), test_key().verify_key(), nullptr);
  }

  const std::string seed = to_hex(counting_bytes<32>());
  const std::string key = safe_format("%X", test_key().verify_key());
  LogCapture log;
  Publications published;
  const std::shared_ptr<PeerFactory> factory = std::make_shared<PeerFactory>(5000, 5009);
  TCPServer<RTMPConnection, std::shared_ptr<PeerFactory>> server{factory};
};

}  // namespace kelo
