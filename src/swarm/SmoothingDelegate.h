#pragma once

#include <memory>
#include <vector>

#include "base/Bytes.h"
#include "protocol/Encodings.h"

namespace kelo {

class SmoothingSession;

// The owner of a SmoothingSession. It is called on the scheduler's thread and may call back in,
// except from packet_time, which runs under the session's lock.
class SmoothingDelegate {
 public:
  // Offers the session of a newer epoch; true when the owner takes it as its current one.
  virtual bool accept_session(std::shared_ptr<SmoothingSession> session) = 0;

  // Play-out has resumed beyond these packets, which never arrived.
  virtual void packets_skipped(const std::vector<uint32_t>& /*packet_numbers*/) {}

  // Play-out has stalled or fallen too far behind.
  virtual void session_aborted() = 0;

  // `play_delay` is how much later this is than the fastest the stream has ever arrived.
  virtual void play_message(ByteSpan message, Microseconds play_delay) = 0;

  // A session that replaces an earlier one is about to release its first message.
  virtual void session_started() {}

  virtual Microseconds packet_time(WireTime time, Microseconds reference) = 0;

 protected:
  ~SmoothingDelegate() = default;
};

// The owner of a Smoother, which keeps the changes of session to itself.
class SmootherDelegate : public SmoothingDelegate {
 public:
  bool accept_session(std::shared_ptr<SmoothingSession> /*session*/) override { return false; }

 protected:
  ~SmootherDelegate() = default;
};

}  // namespace kelo
