/*
 * Keeps the books of what is stored and what each destination still has to be sent. A payload is
 * stored and queued for the destinations of its club; an acknowledgement moves a destination's
 * `next` and `held`, takes what is no longer needed off its queue and puts lost packets back. The
 * pump, which the first payload starts, drains the queues at the pace of send_rate(). Changes to a
 * queue go through _edit_pending with the lock held, so that the backlog behind that rate stays
 * true.
 */
#include "swarm/Pacer.h"

#include <limits>

namespace kelo {
namespace {

// The `next` of a downloader that is ahead by an epoch: it needs nothing that we have.
constexpr uint32_t kNeedsNothing = std::numeric_limits<uint32_t>::max();

// How far above `next` a held number is believed, so that acks cannot pile up without end.
constexpr uint64_t kHeldWindow = uint64_t{kMaxSequenceSetBits} * kClubCount;

// A backlog is worked off at no more than this times the stream's rate.
constexpr double kMaxCatchUpFactor = 1.25;

// Moves `next` past what is held, and keeps only the held numbers in the window above it.
void settle(uint32_t& next, PacketNumbers& held) {
  // If `next` is n, and n and n + kClubCount are held, `next` ends at n + 2 * kClubCount. The
  // first gap stops the walk; numbers that `next` has passed are stepped over and fall to the
  // erase below.
  auto first = held.lower_bound(next);
  for (; first != held.end() && *first <= next; ++first) {
    if (*first == next) next += kClubCount;
  }
  held.erase(held.begin(), first);
  // Summed in 64 bits and capped: near the top of the range, as with kNeedsNothing, a 32-bit sum
  // would wrap and the erase would take numbers inside the window.
  const auto last = static_cast<uint32_t>(std::min<uint64_t>(next + kHeldWindow, kNeedsNothing));
  held.erase(held.upper_bound(last), held.end());
}

// Filters the underlying sequence in one pass instead of shifting its tail for each erased number.
// The order survives remove_if, as ordered_unique_range demands. The set is empty meanwhile, so
// the predicate must not read it.
template <typename Predicate>
void erase_numbers_if(PacketNumbers& numbers, Predicate unwanted) {
  auto sequence = numbers.extract_sequence();
  sequence.erase(std::remove_if(sequence.begin(), sequence.end(), unwanted), sequence.end());
  numbers.adopt_sequence(boost::container::ordered_unique_range, std::move(sequence));
}

}  // namespace

Pacer::Pacer(std::shared_ptr<PacerDelegate> delegate, std::shared_ptr<Scheduler> scheduler,
             Microseconds retention)
    : delegate_(std::move(delegate)), scheduler_(std::move(scheduler)), retention_(retention) {}

void Pacer::on_payload(uint32_t epoch, uint32_t packet_number, double rate, ByteSpan packet) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  const Microseconds now = scheduler_->time();
  // Even a payload that is dropped below starts the jobs. Setting last_pump_ first keeps the first
  // run from earning tokens for time before now.
  if (!std::exchange(started_, true)) {
    last_pump_ = now;
    _schedule(&Pacer::_pump, kPumpPeriod);
    _schedule(&Pacer::_tick, kTickPeriod);
  }
  // An expired number must not come back once _expire has dropped it. As horizon_ starts at 0,
  // number 0 is never stored.
  if (position_ > epoch || packet.empty() || packet_number <= horizon_) return;

  ClubState& club = clubs_[club_of(packet_number)];
  // A duplicate neither renews the packet's time, which would delay its expiry, nor queues it
  // again.
  if (!club.numbers.insert(packet_number).second) return;
  club.packets.emplace(packet_number, Packet{now, std::make_shared<Bytes>(to_bytes(packet))});
  // A packet that arrives out of order does not bring back an older rate.
  if (packet_number > highest_) {
    highest_ = packet_number;
    bitrate_ = rate;
  }
  for (auto& [id, destination] : club.destinations) {
    if (destination.held.erase(packet_number) != 0 || packet_number < destination.next) continue;
    _edit_pending(destination, [&](PacketNumbers& pending) { pending.insert(packet_number); });
  }
}

void Pacer::add_destination(const Endpoint& endpoint, uint32_t connection_id, bool in_club,
                            const ClubRequest& request) {
  std::lock_guard lock(mutex_);
  const int club = club_of(request.packets.base);
  Destination& destination = clubs_[club].destinations[connection_id];
  // The id may already be in use. Its queue is emptied before `in_club` changes, because that flag
  // picks the rotation from which the destination's iterator is erased.
  _edit_pending(destination, [](PacketNumbers& pending) { pending.clear(); });
  destination.endpoint = endpoint;
  destination.connection = connection_id;
  destination.club = club;
  destination.in_club = in_club;

  // A base that is the club's own number asks for no particular start, and gets only new packets.
  const auto from_now_on = static_cast<uint32_t>(club);
  const bool behind = position_ > request.epoch;
  destination.next = behind ? from_now_on : request.packets.base;
  destination.held = behind ? PacketNumbers() : request.packets.held;
  const PacketNumbers& stored = clubs_[club].numbers;
  if (destination.next != from_now_on) {
    // This may queue numbers that the downloader holds; the _on_ack call below takes them out
    // again.
    _edit_pending(destination, [&](PacketNumbers& pending) {
      pending.insert(stored.lower_bound(destination.next), stored.end());
    });
  } else if (!stored.empty()) {
    destination.next = *stored.rbegin() + kClubCount;
  }
  // Sequences start at 1, so a maximum of 0 acknowledges no datagram and declares none lost.
  _on_ack(destination, 0, {request.epoch, {destination.next, {}}});
}

void Pacer::remove_destination(int club, uint32_t connection_id) {
  std::lock_guard lock(mutex_);
  auto& destinations = clubs_[club].destinations;
  const auto found = destinations.find(connection_id);
  if (found == destinations.end()) return;
  // The rotation points to the destination, so it has to leave the rotation before it is
  // destroyed.
  _edit_pending(found->second, [](PacketNumbers& pending) { pending.clear(); });
  destinations.erase(found);
}

void Pacer::on_ack(uint32_t connection_id, uint32_t max_sequence, const ClubRequest& request) {
  std::lock_guard lock(mutex_);
  auto& destinations = clubs_[club_of(request.packets.base)].destinations;
  const auto found = destinations.find(connection_id);
  if (found != destinations.end()) _on_ack(found->second, max_sequence, request);
}

void Pacer::_on_ack(Destination& destination, uint32_t max_sequence, const ClubRequest& request) {
  if (position_ > request.epoch) {
    destination.next = destination.club;
  } else if (position_ < request.epoch) {
    destination.next = kNeedsNothing;
  } else {
    destination.next = request.packets.base;
    destination.held.insert(boost::container::ordered_unique_range, request.packets.held.begin(),
                            request.packets.held.end());
  }
  // Has to come before the filtering below, since needs() reads both `next` and `held`.
  settle(destination.next, destination.held);

  _edit_pending(destination, [&](PacketNumbers& pending) {
    erase_numbers_if(pending, [&](uint32_t number) { return !destination.needs(number); });
    // A packet that is still needed although a later datagram got through was lost.
    auto& sent = destination.sent;
    // With datagrams 1 to 3 in the log, a maximum of 2 removes 1 and 2 and leaves 3 in flight. Of
    // those two, only a packet that is still needed is queued again. It is sure to be stored, as
    // expiry and reset clear the log too.
    for (; !sent.empty() && sent.front().sequence <= max_sequence; sent.pop_front()) {
      if (destination.needs(sent.front().packet_number)) pending.insert(sent.front().packet_number);
    }
  });
}

void Pacer::reset(uint32_t epoch) {
  std::lock_guard lock(mutex_);
  _reset(epoch);
}

bool Pacer::advance_position(uint32_t epoch) {
  std::lock_guard lock(mutex_);
  if (position_ >= epoch) return false;
  _reset(epoch);
  return true;
}

// The horizon returns to 0, or it would turn away the new epoch's low numbers. Each destination's
// `sequence` runs on, so a late acknowledgement from before the reset cannot match a datagram sent
// after it.
void Pacer::_reset(uint32_t epoch) {
  position_ = epoch;
  horizon_ = 0;
  highest_ = 0;
  bitrate_ = 0;
  for (ClubState& club : clubs_) {
    for (auto& [id, destination] : club.destinations) {
      _edit_pending(destination, [](PacketNumbers& pending) { pending.clear(); });
      destination.held.clear();
      destination.sent.clear();
      destination.next = destination.club;
    }
    club.packets.clear();
    club.numbers.clear();
  }
}

ClubRequest Pacer::club_request(int club) const {
  std::lock_guard lock(mutex_);
  const PacketNumbers& stored = clubs_[club].numbers;
  uint32_t next = stored.empty() ? club : *stored.begin();
  // Overrides both choices above: on_payload refuses anything up to the horizon, so there is no
  // use in asking for it.
  if (horizon_ != 0) next = next_in_club(horizon_, club);
  return {position_, {next, stored}};
}

void Pacer::stop() {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  // Moved out so that, if these are the last references, the destructors run after the unlock. The
  // jobs check `stopped_` before they use either pointer.
  const auto delegate = std::move(delegate_);
  const auto scheduler = std::move(scheduler_);
  lock.unlock();
}

uint32_t Pacer::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

uint32_t Pacer::upload_count() const {
  std::lock_guard lock(mutex_);
  return _upload_count();
}

double Pacer::bitrate() const {
  std::lock_guard lock(mutex_);
  return bitrate_;
}

uint32_t Pacer::bytes_written() const {
  std::lock_guard lock(mutex_);
  return bytes_written_;
}

Microseconds Pacer::queue_delay() const {
  std::lock_guard lock(mutex_);
  const double rate = send_rate();
  return rate == 0 ? 0us : from_seconds(static_cast<double>(backlog_) / rate);
}

uint32_t Pacer::_upload_count() const {
  uint32_t count = 0;
  for (const ClubState& club : clubs_) count += club.destinations.size();
  return count;
}

// In packets per second. Each connection carries one club.
double Pacer::send_rate() const {
  const double base = _upload_count() * bitrate_ / kClubCount;
  if (base == 0) return 0;
  // The second term aims to clear the backlog within a second. With a base of 100, a backlog of 10
  // gives 110 packets per second, while one of 50 would give 150 but is held to 125.
  return base * std::min(kMaxCatchUpFactor, 1 + static_cast<double>(backlog_) / base);
}

Pacer::Rotation& Pacer::_rotation_of(const Destination& destination) {
  return destination.in_club ? in_club_rotation_ : out_of_club_rotation_;
}

// A destination that is already listed keeps its place when more is queued; one that gets its
// first pending number joins at the end. The stored pointer stays valid because an unordered_map
// does not move its elements when it grows.
void Pacer::_update_rotation(Destination& destination) {
  Rotation& rotation = _rotation_of(destination);
  if (destination.listed && destination.pending.empty()) {
    rotation.erase(*destination.listed);
    destination.listed.reset();
  } else if (!destination.listed && !destination.pending.empty()) {
    destination.listed = rotation.insert(rotation.end(), &destination);
  }
}

}  // namespace kelo
