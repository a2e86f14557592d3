/*
 * Runs the sampler's thread from its start to its join. _run announces itself, registers the
 * catalogue, then alternates waiting and passes until stop is called or the peer is gone. A pass
 * locks the weak pointer, offers each statistic and event a turn, and lets go of the peer again.
 * Publications go straight to the two channels on this thread.
 */
#include "stream/PeerSampler.h"

#include "logging/Log.h"
#include "stream/Aggregates.h"
#include "swarm/Peer.h"

namespace kelo {

// Any period, even one of zero or less, waits at least a millisecond.
PeerSampler::PeerSampler(std::weak_ptr<Peer> peer, Microseconds period, StatChannel* stat_channel,
                         PeerEventChannel* event_channel)
    : peer_(std::move(peer)),
      period_(std::chrono::ceil<std::chrono::milliseconds>(std::clamp(period, 1us, kLongestWait))),
      stat_channel_(stat_channel),
      event_channel_(event_channel) {
  // The key and role are copied before the thread starts, so it can read them without the lock and
  // still publish its closing messages once the peer is gone.
  if (const auto watched = peer_.lock()) {
    key_ = watched->verify_key();
    is_source_ = watched->is_source();
    thread_ = std::thread([this] { _run(); });
  }
}

void PeerSampler::stop() {
  {
    // Set under the lock, so the flag cannot change between the waiting thread's test and its
    // sleep, which would lose the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_up_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void PeerSampler::_run() {
  if (peer_.expired()) return;
  log_info("starting peer sampler thread");
  _publish_event("sampler_starting", 1);
  _register_catalogue();
  _publish_zeroes();

  while (_wait_for_next_pass() && _make_pass()) {
  }

  if (const auto peer = peer_.lock()) {
    for (SampledStat& stat : stats_) {
      if (stat.final_update) _update_stat(stat, *peer);
    }
  }
  _publish_zeroes();
  _publish_event("sampler_exiting", 1);
  log_info("exiting peer sampler thread");
}

bool PeerSampler::_wait_for_next_pass() {
  std::unique_lock lock(mutex_);
  return !wake_up_.wait_for(lock, period_, [this] { return stopping_; });
}

bool PeerSampler::_make_pass() {
  const auto peer = peer_.lock();
  if (!peer) return false;
  for (SampledStat& stat : stats_) _update_stat(stat, *peer);

  const auto now = Clock::now();
  for (EventStat& event : events_) {
    const auto value = event.sample(*peer, now);
    if (!value || *value == event.last_value) continue;
    event.last_value = *value;
    _publish_event(event.name.c_str(), *value);
  }
  return true;
}

std::optional<double> PeerSampler::Statistic::sample(Peer& peer, Clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<Microseconds>(now - last_sample);
  if (elapsed < sample_period) return std::nullopt;
  // Counted from now and not from the due time, so a late sample is not made up for. With passes
  // every 200 ms a 300 ms period samples every 400 ms, and the value function is told the real
  // 400.
  last_sample = now;
  return value(peer, elapsed);
}

void PeerSampler::_update_stat(SampledStat& stat, Peer& peer) {
  const auto now = Clock::now();
  // Sampling comes before reporting, so that where both periods are equal the report contains the
  // sample just taken.
  if (const auto value = stat.sample(peer, now)) stat.samples.push_back(*value);
  if (now - stat.last_report < stat.report_period) return;
  _publish(stat, stat.samples);
  stat.last_report = now;
  stat.samples.clear();
}

void PeerSampler::_publish(const SampledStat& stat, std::span<const double> samples) const {
  for (const auto [name, value] : aggregate(samples, stat.aggregates)) {
    stat_channel_->publish(key_, is_source_, stat.name.c_str(), name, value);
  }
}

void PeerSampler::_publish_zeroes() const {
  for (const SampledStat& stat : stats_) _publish(stat, {});
}

void PeerSampler::_publish_event(const char* name, double value) const {
  event_channel_->publish(key_, is_source_, name, value);
}

}  // namespace kelo
