#include "swarm/Pacer.h"

#include <cmath>

#include "base/DeferredActions.h"

namespace kelo {
namespace {

// In-club partners pass packets on, so they are served this many times for each other downloader.
constexpr unsigned kMaxInClubRun = 9;

// A slice of a run sends no more datagrams than a socket's receive buffer of 128 KiB, which Linux
// doubles, comfortably holds on loopback: there each datagram of some 1.2 KB takes about 2.3 KB of
// the buffer.
constexpr unsigned kMaxSliceSends = 32;
// The slices of a run are due at most this far apart, counted from the run's start, so that the
// downloaders' sockets, on hosts whose threads are busy too, take them as small bursts. A run of
// more slices than that fits in its period spaces them closer: the pacer has no ceiling of its own.
constexpr Microseconds kSliceInterval = 1ms;

void erase_through(PacketNumbers& numbers, uint32_t last) {
  numbers.erase(numbers.begin(), numbers.upper_bound(last));
}

}  // namespace

void Pacer::_schedule(void (Pacer::*job)(), Microseconds delay) {
  scheduler_->schedule(std::bind_front(job, shared_from_this()), delay);
}

void Pacer::_pump() {
  std::unique_lock lock(mutex_);
  if (stopped_) return;
  const Microseconds now = scheduler_->time();
  const Microseconds elapsed = now - std::exchange(last_pump_, now);
  const double rate = send_rate();
  // What earlier runs could not send, on a thread that was short of time, is carried over, but
  // never more than what waits to be sent: no allowance is saved up beyond it.
  tokens_ =
      std::min(tokens_, std::max(1.0, static_cast<double>(backlog_))) + rate * to_seconds(elapsed);
  // The runs keep their period however long their slices take.
  _schedule(&Pacer::_pump, kPumpPeriod);

  ++run_;
  run_start_ = now;
  run_slices_ = 0;
  const double sends = std::min(tokens_, static_cast<double>(backlog_));
  const auto slices = static_cast<int64_t>(std::ceil(sends / kMaxSliceSends));
  slice_interval_ = slices > 1 ? std::min(kSliceInterval, kPumpPeriod / slices) : kSliceInterval;

  // The first packet is stamped with the time when this run was due, so that a downloader sees a
  // stalled uploader as a late one.
  _send_slice(lock, now - std::max(elapsed - kPumpPeriod, 0us));
}

void Pacer::_go_on(uint32_t run) {
  std::unique_lock lock(mutex_);
  if (stopped_ || run != run_) return;
  _send_slice(lock, scheduler_->time());
}

// A run spends its tokens in slices, each a job of its own: a downloader on this host may be read
// by the thread that runs the jobs, and takes a whole run into its socket before anyone reads it.
void Pacer::_send_slice(std::unique_lock<std::mutex>& lock, Microseconds send_time) {
  const Microseconds now = scheduler_->time();
  for (unsigned sends = 0; tokens_ > 1; ++sends) {
    if (sends == kMaxSliceSends) {
      // Each slice is due at its place in the run, so the time that the sends and the timer take
      // does not add up from one slice to the next; a slice that is late follows at once.
      const Microseconds due = run_start_ + ++run_slices_ * slice_interval_;
      scheduler_->schedule([self = shared_from_this(), run = run_] { self->_go_on(run); },
                           std::max(due - scheduler_->time(), 0us));
      return;
    }
    Destination* destination = _next_in_turn();
    if (!destination) break;
    const Sent sent = _take_pending(*destination, now);
    const auto packet = clubs_[destination->club].packets.at(sent.packet_number).bytes;
    const Endpoint endpoint = destination->endpoint;
    const uint32_t connection = destination->connection;
    tokens_ -= 1;
    bytes_written_ += packet->size();
    {
      const auto delegate = delegate_;
      lock.unlock();
      delegate->send_payload(endpoint, connection, sent.sequence, *packet,
                             std::exchange(send_time, now));
    }
    lock.lock();
    if (stopped_) return;
  }
  // An idle pacer does not save up for a burst.
  tokens_ = std::min(tokens_, 1.0);
}

Pacer::Destination* Pacer::_next_in_turn() {
  const bool others_wait = !out_of_club_rotation_.empty();
  if (!in_club_rotation_.empty() && (in_club_run_ < kMaxInClubRun || !others_wait)) {
    ++in_club_run_;
    return in_club_rotation_.front();
  }
  if (!others_wait) return nullptr;
  in_club_run_ = 0;
  return out_of_club_rotation_.front();
}

// Logs the destination's oldest pending packet as sent, and ends its turn.
Pacer::Sent Pacer::_take_pending(Destination& destination, Microseconds now) {
  const Sent sent{++destination.sequence, *destination.pending.begin()};
  destination.sent.push_back(sent);
  destination.last_send = now;
  Rotation& rotation = _rotation_of(destination);
  rotation.splice(rotation.end(), rotation, rotation.begin());
  _edit_pending(destination, [](PacketNumbers& pending) { pending.erase(pending.begin()); });
  return sent;
}

void Pacer::_tick() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  const Microseconds now = scheduler_->time();
  for (const ClubState& club : clubs_) {
    for (const auto& [number, packet] : club.packets) {
      if (packet.time + retention_ < now) horizon_ = std::max(horizon_, number);
    }
  }
  for (ClubState& club : clubs_) _expire(club);
  _schedule(&Pacer::_tick, kTickPeriod);
}

void Pacer::_expire(ClubState& club) {
  for (uint32_t number : club.numbers) {
    if (number > horizon_) break;
    club.packets.erase(number);
  }
  erase_through(club.numbers, horizon_);
  for (auto& [id, destination] : club.destinations) {
    erase_through(destination.held, horizon_);
    std::erase_if(destination.sent, [&](Sent sent) { return sent.packet_number <= horizon_; });
    _edit_pending(destination, [&](PacketNumbers& pending) { erase_through(pending, horizon_); });
  }
}

void Pacer::send_keep_ups(Microseconds interval) {
  DeferredActions actions;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    const Microseconds now = scheduler_->time();
    for (ClubState& club : clubs_) {
      for (auto& [id, destination] : club.destinations) {
        if (destination.sequence != 0 && destination.last_send + interval >= now) continue;
        destination.last_send = now;
        actions.add(&PacerDelegate::send_keep_up, delegate_, destination.endpoint, id,
                    ++destination.sequence, destination.club);
      }
    }
  }
  invoke_all(actions);
}

}  // namespace kelo
