// What a client sends to an RTMP connection. The first byte says how far the client has got by
// honest means, and whether the rest is raw bytes or is put into well-formed chunks.

#include <sys/socket.h>

#include "rtmp/RTMPConnection.h"
#include "support/Broadcast.h"
#include "support/Helpers.h"
#include "support/Loopback.h"
#include "support/RTMPClient.h"
#include "support/Tracker.h"

namespace kelo {
namespace {

enum Stage { kNothing, kHandshake, kPublishing, kPlaying, kStageCount };

// Both streams of the test broadcast are kept running and take all the ports, so that no run waits
// for a stream to end. The source is kept by a listener, so that a run can be its encoder.
struct Engine {
  struct Keeper final : PeerDelegate {};

  Engine() {
    factory->create_source(loopback(Tracker::kPort), test_key(), keeper, nullptr,
                           PeerFactory::Role::kListener);
    factory->create_viewer(loopback(Tracker::kPort), test_key().verify_key(), keeper);
  }
  ~Engine() { factory->stop(); }

  const std::shared_ptr<Keeper> keeper = std::make_shared<Keeper>();
  const std::shared_ptr<PeerFactory> factory = std::make_shared<PeerFactory>(5000, 5001);
};

Bytes opening(Stage stage) {
  Bytes bytes = stage == kNothing ? Bytes() : handshake_bytes();
  if (stage < kPublishing) return bytes;
  append(bytes, connect_command("127.0.0.1"));
  append(bytes, stage == kPublishing ? stream_command("publish", to_hex(counting_bytes<32>()))
                                     : stream_command("play", to_hex(test_key().verify_key())));
  return bytes;
}

// Each message is given as its type, its size and its body.
Bytes as_messages(ByteReader input) {
  Bytes bytes;
  while (input.remaining() > 0) {
    const RTMPType type{input.u8()};
    const size_t size = input.u16();
    append(bytes, chunked({type, 4, 1, 0, input.bytes(std::min(size, input.remaining()))}));
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Engine engine;
  ByteReader input({data, size});
  const uint8_t mode = input.u8();
  const auto stage = static_cast<Stage>(mode % kStageCount);
  Bytes bytes = opening(stage);
  append(bytes, mode < 128 ? to_bytes(input.rest()) : as_messages(input));

  std::array<int, 2> sockets{};
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets.data());
  RTMPClient client{FileDescriptor(sockets[0])};
  client.write(bytes);
  client.finish_writing();
  std::make_shared<RTMPConnection>(FileDescriptor(sockets[1]), engine.factory)->_run();
  return 0;
}

}  // namespace kelo
