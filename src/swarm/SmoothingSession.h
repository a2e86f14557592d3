#pragma once

#include <deque>
#include <map>
#include <mutex>

#include "base/Scheduler.h"
#include "protocol/Club.h"
#include "protocol/Messages.h"
#include "swarm/DelayWindow.h"
#include "swarm/SmoothingDelegate.h"

namespace kelo {

// Plays out one epoch of a broadcast: it puts the packets in order, cuts them back into messages,
// and releases each at its own time plus an offset.
//
// The offset grows whenever a message comes too late for it, and shrinks slowly while it is far
// above the recent worst delay. When the queue runs dry the session waits a while for what is
// missing, then skips to the next place where play-out can begin.
//
// Invariants: every stored packet lies above consumed_through_, and one release job is pending
// exactly while the queue holds messages.
//
// kill() and pause_time() may come from any thread, the rest from the scheduler's. The lock guards
// everything, and of the delegate only packet_time is called under it.
class SmoothingSession : public std::enable_shared_from_this<SmoothingSession> {
 public:
  // A gap longer than this is reported by its last packets only.
  static constexpr uint32_t kMaxReportedSkip = 65536;

  // The predecessor goes on playing until this session releases its first message.
  SmoothingSession(uint32_t epoch, std::shared_ptr<SmoothingDelegate> delegate,
                   std::shared_ptr<Scheduler> scheduler,
                   std::shared_ptr<SmoothingSession> predecessor = nullptr);

  // Starts taking packets, and the clock that gives up on them.
  void initialize();

  // A packet of an older epoch goes to the predecessor, and one of a newer epoch to a successor
  // that is made for it. True when the packet was new and wanted.
  bool on_packet(uint32_t epoch, uint32_t packet_number, ByteSpan payload);

  ClubRequest club_request(int club) const;
  Microseconds pause_time() const;

  // Ends this session and its predecessors.
  void kill();

 private:
  struct Message {
    Microseconds time;
    Bytes body;
  };

  std::shared_ptr<SmoothingSession> _make_successor(uint32_t epoch);
  std::shared_ptr<SmoothingSession> _end();

  // Reassembly; these need the lock held.
  bool _store(uint32_t packet_number, ByteSpan payload);
  std::vector<uint32_t> _advance(uint32_t packet_number);
  std::vector<uint32_t> _missing_before(uint32_t packet_number) const;
  bool _try_begin(uint32_t packet_number) const;
  void _begin_at(uint32_t packet_number);
  void _drop_consumed();
  void _process(bool skip);
  void _cut_records(bool minimum_only);

  // Timing; these need the lock held.
  void _record_delay(Microseconds message_time, bool minimum_only);
  void _start_queue();
  void _schedule_next();
  void _schedule_skip(Microseconds lateness);

  // Timing; the jobs.
  void _play_next();
  void _take_over();
  void _skip_ahead(uint32_t generation);
  void _check_inactivity();

  const uint32_t epoch_;
  mutable std::mutex mutex_;
  std::shared_ptr<SmoothingDelegate> delegate_;
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<SmoothingSession> predecessor_;

  bool initialized_ = false;
  bool started_ = false;  // It has begun somewhere.
  bool waiting_ = true;   // It is looking for a place to begin, or to resume.
  bool playing_ = false;  // It has released a message.
  bool killed_ = false;

  PerClub<bool> clubs_seen_{};
  uint32_t consumed_through_ = 0;
  std::map<uint32_t, Bytes> stored_;  // Payloads by packet number.
  Bytes reassembly_;
  std::optional<Microseconds> time_reference_;  // A recent reading of the source's clock.
  std::deque<Message> queue_;

  DelayWindow delays_;
  std::optional<Microseconds> offset_;  // Release time minus message time.
  Microseconds last_released_time_{};
  Microseconds pause_time_;
  uint32_t generation_ = 0;  // Counts the restarts of the queue; each cancels the dry timer.
};

}  // namespace kelo
