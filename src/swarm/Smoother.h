#pragma once

#include <mutex>

#include "base/Scheduler.h"
#include "protocol/Messages.h"
#include "swarm/SmoothingDelegate.h"

namespace kelo {

// A viewer's play-out buffer: the front for whichever SmoothingSession is current.
//
// The first session is a placeholder, made on first use. The first real packet has a larger epoch
// and replaces it; if nothing plays in time, it is the placeholder that gives up.
//
// stop() and pause_time() may come from any thread, the rest from the scheduler's. The lock guards
// the fields and is never held during a call out. Sessions hold their Smoother until stop().
class Smoother final : public SmoothingDelegate, public std::enable_shared_from_this<Smoother> {
 public:
  Smoother(uint32_t placeholder_epoch, std::shared_ptr<SmootherDelegate> delegate,
           std::shared_ptr<Scheduler> scheduler);

  // True when the packet was new and wanted.
  bool on_packet(uint32_t epoch, uint32_t packet_number, ByteSpan payload);
  ClubRequest club_request(int club);

  // When the current session last released a message, or else was made; 0 without a session.
  Microseconds pause_time() const;

  void stop();

  bool accept_session(std::shared_ptr<SmoothingSession> session) override;
  void packets_skipped(const std::vector<uint32_t>& packet_numbers) override;
  void session_aborted() override;
  void play_message(ByteSpan message, Microseconds play_delay) override;
  void session_started() override;
  Microseconds packet_time(WireTime time, Microseconds reference) override;

 private:
  // Both give nothing once stopped.
  std::shared_ptr<SmoothingSession> _ensure_session();
  std::shared_ptr<SmootherDelegate> _delegate() const;

  const uint32_t placeholder_epoch_;
  mutable std::mutex mutex_;
  std::shared_ptr<SmootherDelegate> delegate_;
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<SmoothingSession> session_;
  bool stopped_ = false;
};

}  // namespace kelo
