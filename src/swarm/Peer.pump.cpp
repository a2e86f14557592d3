#include <cmath>

#include "logging/Log.h"
#include "protocol/StreamFormat.h"
#include "swarm/Peer.h"

namespace kelo {
namespace {

// Each level of a batch's tree adds a digest to every packet and takes as much from its slice,
// which keeps a signed packet within 1,222 bytes.
constexpr size_t kMaxSliceSize = 1144;
constexpr size_t kMaxTreeLevels = 19;

// What is left, after one second, of the excess of a falling packet rate.
constexpr double kRateDecayPerSecond = 0.25;

// 0 when there are no bytes, or more than any tree can take.
size_t packet_count(size_t bytes) {
  for (size_t levels = 0; levels <= kMaxTreeLevels; ++levels) {
    const size_t slice_size = kMaxSliceSize - levels * sizeof(TruncatedDigest);
    if (bytes <= slice_size << levels) return (bytes + slice_size - 1) / slice_size;
  }
  return 0;
}

// The slices differ by one byte at most.
std::vector<Bytes> cut_into_payloads(ByteSpan stream, size_t count, double rate) {
  const auto rate_code = EncodedFineNumber::at_least(rate);
  std::vector<Bytes> payloads(count);
  ByteReader reader(stream);
  for (size_t k = 0; k < count; ++k) {
    const size_t size = (k + 1) * stream.size() / count - k * stream.size() / count;
    payloads[k].reserve(PacketPrefix::kSize + size);
    append(payloads[k], PacketPrefix{k == 0, rate_code}.encode());
    append(payloads[k], reader.bytes(size));
  }
  return payloads;
}

}  // namespace

void Peer::add_stream_message(ByteSpan message) {
  std::lock_guard lock(mutex_);
  if (!is_source_ || !joined_ || stopped_) return;
  if (message.size() > RecordHeader::kMaxLength) {
    log_error("dropping stream message of %u bytes: too long", message.size());
    return;
  }
  append(stream_buffer_, RecordHeader::encode(scheduler_->time(), message.size()));
  append(stream_buffer_, message);
}

// Turns all that was added since the last run into one signed batch.
void Peer::_pump() {
  std::unique_lock lock(mutex_);
  if (stopped_) return;
  _schedule(kPumpPeriod, &Peer::_pump);
  const Microseconds now = scheduler_->time();
  const Microseconds elapsed = now - std::exchange(last_pump_time_, now);
  const Bytes stream = std::exchange(stream_buffer_, {});
  const size_t count = packet_count(stream.size());
  if (count == 0) return;

  _update_packet_rate(count, elapsed);
  const uint32_t first_number = std::exchange(next_packet_number_, next_packet_number_ + count);
  const uint32_t epoch = epoch_;
  const double rate = packet_rate_;
  const auto delegate = delegate_;
  const auto signer = signer_;
  const auto pacer = pacer_;
  lock.unlock();

  delegate->pumped();
  signer->sign_batch(
      [&](uint32_t number, ByteSpan packet) { pacer->on_payload(epoch, number, rate, packet); },
      first_number, cut_into_payloads(stream, count, rate));
}

// A rise counts at once and a fall gradually, so that the pacers do not lag behind a key frame.
void Peer::_update_packet_rate(size_t packet_count, Microseconds elapsed) {
  const double seconds = to_seconds(elapsed);
  const double instant = static_cast<double>(packet_count) / seconds;
  const double excess = std::max(packet_rate_ - instant, 0.0);
  packet_rate_ = instant + excess * std::pow(kRateDecayPerSecond, seconds);
}

Microseconds Peer::packet_time(WireTime time, Microseconds reference) {
  return unwrap_sequence(time, reference);
}

void Peer::play_message(ByteSpan message, Microseconds play_delay) {
  _act([&](DeferredActions& actions) {
    play_delay_ = play_delay;
    actions.add(&PeerDelegate::play_message, delegate_, message);
  });
}

void Peer::session_started() {
  _act([&](DeferredActions& actions) {
    ++smoother_resets_;
    actions.add(&PeerDelegate::session_started, delegate_);
  });
}

// The uploaders are told, so that they stop sending what is no longer wanted. One acknowledgement
// says it all, however many of the club's numbers were given up.
void Peer::packets_skipped(const std::vector<uint32_t>& packet_numbers) {
  const PerClub<ClubRequest> requests = _club_requests();
  _act([&](DeferredActions& actions) {
    ++skip_events_;
    actions.add(&PeerDelegate::packets_skipped, delegate_);
    PerClub<bool> skipped{};
    for (uint32_t number : packet_numbers) skipped[club_of(number)] = true;
    for (int club = 0; club < kClubCount; ++club) {
      const auto& download = out_of_club_[club];
      if (!download || !download->established || !skipped[club]) continue;
      actions.add(&Dispatcher::send_ack, dispatcher_, download->address, download->connection_id,
                  download->max_sequence, std::cref(requests[club]));
    }
  });
}

}  // namespace kelo
