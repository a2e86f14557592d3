#include "swarm/SmoothingSession.h"

#include "logging/Log.h"
#include "protocol/StreamFormat.h"

namespace kelo {
namespace {

// Play-out begins only on a run of packets this long, which spans this much of the stream.
constexpr uint32_t kMinBeginPackets = 6;
constexpr Microseconds kMinBeginDuration = 400ms;

// The time of the record that the payload starts with, if it starts with one.
std::optional<WireTime> start_time(ByteSpan payload) {
  ByteReader reader(payload);
  if (!PacketPrefix::read(reader).starts_record) return std::nullopt;
  return RecordHeader::read(reader).time;
}

}  // namespace

SmoothingSession::SmoothingSession(uint32_t epoch, std::shared_ptr<SmoothingDelegate> delegate,
                                   std::shared_ptr<Scheduler> scheduler,
                                   std::shared_ptr<SmoothingSession> predecessor)
    : epoch_(epoch),
      delegate_(std::move(delegate)),
      scheduler_(std::move(scheduler)),
      predecessor_(std::move(predecessor)),
      pause_time_(scheduler_->time()) {}

void SmoothingSession::initialize() {
  {
    std::lock_guard lock(mutex_);
    initialized_ = true;
  }
  log_debug("smoothing session %p initialized", this);
  _check_inactivity();
}

bool SmoothingSession::on_packet(uint32_t epoch, uint32_t packet_number, ByteSpan payload) {
  std::unique_lock lock(mutex_);
  if (killed_ || !initialized_) return false;
  if (epoch != epoch_) {
    auto other = predecessor_;
    lock.unlock();
    if (epoch > epoch_) other = _make_successor(epoch);
    return other && other->on_packet(epoch, packet_number, payload);
  }

  if (!_store(packet_number, payload)) return false;
  const std::vector<uint32_t> skipped = _advance(packet_number);
  if (!skipped.empty()) {
    const auto delegate = delegate_;
    lock.unlock();
    delegate->packets_skipped(skipped);
  }
  return true;
}

// Gives nothing if the owner does not take it.
std::shared_ptr<SmoothingSession> SmoothingSession::_make_successor(uint32_t epoch) {
  std::unique_lock lock(mutex_);
  if (killed_) return nullptr;
  const auto delegate = delegate_;
  auto successor =
      std::make_shared<SmoothingSession>(epoch, delegate_, scheduler_, shared_from_this());
  lock.unlock();
  successor->initialize();
  return delegate->accept_session(successor) ? successor : nullptr;
}

bool SmoothingSession::_store(uint32_t packet_number, ByteSpan payload) {
  if (payload.size() < PacketPrefix::kSize) return false;
  if (const auto wire_time = start_time(payload)) {
    if (payload.size() < PacketPrefix::kSize + RecordHeader::kSize) return false;
    const Microseconds time = delegate_->packet_time(*wire_time, time_reference_.value_or(0us));
    if (!time_reference_) time_reference_ = time;
    _record_delay(time, false);
  }

  // An uploader starts with new packets, so what its club had before the first will never come.
  const bool first_of_club = !std::exchange(clubs_seen_[club_of(packet_number)], true);
  if (first_of_club && packet_number > kClubCount) {
    consumed_through_ = std::max(consumed_through_, packet_number - kClubCount);
    _drop_consumed();
  }

  if (packet_number <= consumed_through_) return false;
  return stored_.try_emplace(packet_number, payload.begin(), payload.end()).second;
}

// Goes on with the stream as far as the new packet allows, and gives the numbers it had to skip.
std::vector<uint32_t> SmoothingSession::_advance(uint32_t packet_number) {
  if (started_ && packet_number == consumed_through_ + 1) {
    _process(false);
    return {};
  }
  if (!waiting_) return {};

  auto first = stored_.find(packet_number);
  while (first != stored_.begin() && std::prev(first)->first == first->first - 1) --first;
  const uint32_t start = first->first;
  if (!_try_begin(start)) return {};
  std::vector<uint32_t> skipped = started_ ? _missing_before(start) : std::vector<uint32_t>();
  _begin_at(start);
  return skipped;
}

std::vector<uint32_t> SmoothingSession::_missing_before(uint32_t packet_number) const {
  const uint32_t gap = std::min(packet_number - consumed_through_ - 1, kMaxReportedSkip);
  std::vector<uint32_t> missing;
  for (uint32_t number = packet_number - gap; number < packet_number; ++number) {
    if (!stored_.contains(number)) missing.push_back(number);
  }
  return missing;
}

bool SmoothingSession::_try_begin(uint32_t packet_number) const {
  const auto first = stored_.find(packet_number);
  auto end = first;
  uint32_t count = 0;
  for (; end != stored_.end() && end->first == packet_number + count; ++end) ++count;
  if (count < kMinBeginPackets) return false;
  log_debug("smoothing session %p trying to begin at %u (count = %u)", this, packet_number, count);

  std::optional<Microseconds> start;
  for (auto packet = first; packet != end; ++packet) {
    const auto wire_time = start_time(packet->second);
    if (!wire_time) continue;
    const Microseconds time = delegate_->packet_time(*wire_time, start.value_or(0us));
    if (!start) {
      start = time;
      log_debug("smoothing session %p may be able to play starting with %u (packet time = %u)",
                this, packet->first, time);
      continue;
    }
    log_debug(
        "smoothing session %p can play through %u (start time = %u, end time = %u, duration = %u)",
        this, packet->first, *start, time, time - *start);
    if (time - *start >= kMinBeginDuration) return true;
  }
  return false;
}

void SmoothingSession::_begin_at(uint32_t packet_number) {
  consumed_through_ = packet_number - 1;
  _drop_consumed();
  _process(true);
}

void SmoothingSession::_drop_consumed() {
  stored_.erase(stored_.begin(), stored_.upper_bound(consumed_through_));
}

// Consumes the packets that are next in order. After a skip the stream resumes at the first of
// them that starts a record.
void SmoothingSession::_process(bool skip) {
  if (waiting_) {
    log_debug("smoothing session %p processing (is skip = %d, packet count = %u)", this, skip,
              queue_.size());
  }
  const bool started_before = std::exchange(started_, true);
  if (skip) reassembly_.clear();

  bool in_step = !skip;
  for (auto next = stored_.begin(); next != stored_.end() && next->first == consumed_through_ + 1;
       next = stored_.erase(next)) {
    const ByteSpan payload = next->second;
    in_step = in_step || start_time(payload).has_value();
    if (in_step) append(reassembly_, payload.subspan(PacketPrefix::kSize));
    ++consumed_through_;
  }

  const bool was_dry = queue_.empty();
  // What was held up by a gap says nothing about the network's present delay.
  _cut_records(skip && started_before);
  if (waiting_) {
    log_debug("smoothing session %p processed (packet count = %u)", this, queue_.size());
  }
  if (was_dry && !queue_.empty()) _start_queue();
}

// Moves every complete record from the reassembly buffer to the queue.
void SmoothingSession::_cut_records(bool minimum_only) {
  ByteReader reader(reassembly_);
  size_t left = reader.remaining();
  while (true) {
    const RecordHeader header = RecordHeader::read(reader);
    const ByteSpan body = reader.bytes(header.length);
    if (!reader.ok()) break;
    left = reader.remaining();
    const Microseconds time = delegate_->packet_time(header.time, time_reference_.value_or(0us));
    time_reference_ = time;
    queue_.push_back({time, to_bytes(body)});
    _record_delay(time, minimum_only);
  }
  reassembly_.erase(reassembly_.begin(), reassembly_.end() - static_cast<ptrdiff_t>(left));
}

ClubRequest SmoothingSession::club_request(int club) const {
  std::lock_guard lock(mutex_);
  ClubRequest request{epoch_, {static_cast<uint32_t>(club), {}}};
  if (!clubs_seen_[club]) return request;
  request.packets.base = next_in_club(consumed_through_, club);
  PacketNumbers& held = request.packets.held;
  held.reserve(stored_.size());
  for (const auto& [number, payload] : stored_) held.insert(held.end(), number);
  return request;
}

// A loop rather than recursion: the chain is as long as the source cares to make it.
void SmoothingSession::kill() {
  for (auto session = shared_from_this(); session;) session = session->_end();
}

// Ends this session alone, and gives up its predecessor.
std::shared_ptr<SmoothingSession> SmoothingSession::_end() {
  std::unique_lock lock(mutex_);
  killed_ = true;
  const auto delegate = std::move(delegate_);
  const auto scheduler = std::move(scheduler_);
  auto predecessor = std::move(predecessor_);
  lock.unlock();
  log_debug("smoothing session %p killed", this);
  return predecessor;
}

}  // namespace kelo
