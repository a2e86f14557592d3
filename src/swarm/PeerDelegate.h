#pragma once

#include "base/Bytes.h"

namespace kelo {

// How a peer reports to the local end of its stream. Every call comes from the scheduler's thread,
// with no lock held, and none comes after the peer has been stopped.
class PeerDelegate {
 public:
  // The peer is out of its swarm for good; the stream's clients should end.
  virtual void left_swarm() {}

  // The messages that follow belong to a new run of the broadcast.
  virtual void session_started() {}

  // The next message may depend on data that never arrived.
  virtual void packets_skipped() {}

  // A stream message is due now. The bytes are valid during the call only.
  virtual void play_message(ByteSpan /*message*/) {}

  // A source has cut a batch of packets.
  virtual void pumped() {}

 protected:
  ~PeerDelegate() = default;
};

}  // namespace kelo
