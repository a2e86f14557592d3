#pragma once

#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/Scheduler.h"
#include "protocol/Club.h"
#include "protocol/Messages.h"

namespace kelo {

class PacerDelegate {
 public:
  virtual void send_payload(const Endpoint& to, uint32_t connection_id, uint32_t sequence,
                            ByteSpan packet, Microseconds send_time) = 0;
  virtual void send_keep_up(const Endpoint& to, uint32_t connection_id, uint32_t sequence,
                            int club) = 0;

 protected:
  ~PacerDelegate() = default;
};

// The upload side of a peer. It stores the packets of one epoch for a while, works out from the
// acknowledgements which of them each downloader still needs, and sends those at a little above
// the stream's own rate.
//
// Invariants: every pending number is a stored packet of the destination's club; backlog_ is the
// sum of all pending sizes; a destination is in a rotation exactly while it has pending numbers.
//
// Its jobs run on the scheduler's thread and any thread may call it. The lock guards everything
// and is released before the delegate is called.
class Pacer : public std::enable_shared_from_this<Pacer> {
 public:
  Pacer(std::shared_ptr<PacerDelegate> delegate, std::shared_ptr<Scheduler> scheduler,
        Microseconds retention);

  // `rate` is the stream's, in packets per second. The first call starts the sending jobs.
  void on_payload(uint32_t epoch, uint32_t packet_number, double rate, ByteSpan packet);

  void add_destination(const Endpoint& endpoint, uint32_t connection_id, bool in_club,
                       const ClubRequest& request);
  void remove_destination(int club, uint32_t connection_id);
  void on_ack(uint32_t connection_id, uint32_t max_sequence, const ClubRequest& request);

  // Sends a keep_up on every connection that has been idle for longer than the interval.
  void send_keep_ups(Microseconds interval);

  // Forgets every packet and all progress, but not the destinations, and follows the epoch.
  void reset(uint32_t epoch);
  // The same, if the epoch is newer than the one it follows.
  bool advance_position(uint32_t epoch);

  // What this peer tells its own uploaders of the club.
  ClubRequest club_request(int club) const;

  void stop();

  uint32_t position() const;  // The epoch it follows; 0 at first.
  uint32_t upload_count() const;
  double bitrate() const;  // In packets per second.
  uint32_t bytes_written() const;
  Microseconds queue_delay() const;

 private:
  struct Packet {
    Microseconds time;
    std::shared_ptr<const Bytes> bytes;
  };

  struct Sent {
    uint32_t sequence;
    uint32_t packet_number;
  };

  struct Destination;
  // The destinations that wait their turn; the one in front is served next.
  using Rotation = std::list<Destination*>;

  struct Destination {
    bool needs(uint32_t number) const { return number >= next && !held.contains(number); }

    Endpoint endpoint;
    uint32_t connection = 0;
    int club = 0;
    bool in_club = false;
    uint32_t next = 0;   // Everything below it is settled.
    PacketNumbers held;  // What the downloader has above `next`.
    PacketNumbers pending;
    std::optional<Rotation::iterator> listed;
    Microseconds last_send{};
    uint32_t sequence = 0;
    std::deque<Sent> sent;  // Not acknowledged yet, oldest first.
  };

  struct ClubState {
    std::unordered_map<uint32_t, Destination> destinations;  // By connection id.
    std::unordered_map<uint32_t, Packet> packets;
    PacketNumbers numbers;  // The keys of `packets`.
  };

  // The jobs.
  void _pump();
  void _go_on(uint32_t run);  // With the rest of the run's tokens, unless a later run began.
  void _tick();

  // These need the lock held.
  void _schedule(void (Pacer::*job)(), Microseconds delay);
  // The lock is released while the delegate is called.
  void _send_slice(std::unique_lock<std::mutex>& lock, Microseconds send_time);
  void _on_ack(Destination& destination, uint32_t max_sequence, const ClubRequest& request);
  void _reset(uint32_t epoch);
  void _expire(ClubState& club);
  Destination* _next_in_turn();
  Sent _take_pending(Destination& destination, Microseconds now);
  double send_rate() const;
  uint32_t _upload_count() const;
  Rotation& _rotation_of(const Destination& destination);
  void _update_rotation(Destination& destination);

  // The one way to change a pending set, which keeps the backlog and the rotations in step.
  template <typename Edit>
  void _edit_pending(Destination& destination, Edit edit) {
    backlog_ -= destination.pending.size();
    edit(destination.pending);
    backlog_ += destination.pending.size();
    _update_rotation(destination);
  }

  static constexpr Microseconds kPumpPeriod = 50ms;
  static constexpr Microseconds kTickPeriod = 1s;

  mutable std::mutex mutex_;
  std::shared_ptr<PacerDelegate> delegate_;
  std::shared_ptr<Scheduler> scheduler_;
  const Microseconds retention_;
  bool started_ = false;
  bool stopped_ = false;

  uint32_t position_ = 0;
  uint32_t horizon_ = 0;  // Packets up to this number have expired.
  uint32_t highest_ = 0;
  double bitrate_ = 0;
  PerClub<ClubState> clubs_;

  size_t backlog_ = 0;
  Rotation in_club_rotation_;
  Rotation out_of_club_rotation_;
  unsigned in_club_run_ = 0;
  double tokens_ = 0;
  Microseconds last_pump_{};
  uint32_t run_ = 0;  // Counts the pump's runs.
  Microseconds run_start_{};
  unsigned run_slices_ = 0;  // Of the current run, after its first.
  Microseconds slice_interval_{};
  uint32_t bytes_written_ = 0;
};

}  // namespace kelo
