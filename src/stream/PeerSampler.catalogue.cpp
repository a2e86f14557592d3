/*
 * Fills the two tables that a sampler's thread works through: statistics with their own sample and
 * report periods, and events polled for a change. A reading takes a value from the peer; current,
 * increase or speed turns it into a value function, which _add stores. Those that measure a gain
 * keep the previous count inside themselves, so none may be shared between two entries. _run
 * registers the catalogue once, before the first pass.
 */
#include <boost/timer/timer.hpp>

#include "logging/Format.h"
#include "stream/Aggregates.h"
#include "stream/PeerSampler.h"
#include "swarm/Peer.h"

namespace kelo {
namespace {

constexpr Microseconds kEventPollPeriod = 1s;
constexpr double kBytesPerKibibyte = 1024;

// A statistic is made of a reading, which is anything that can be called with a peer, and one of
// the three functions after these that says how to report it.

// Gives nothing while the peer has no pacer.
template <typename Getter>
auto of_pacer(Getter getter) {
  return [getter](Peer& peer) -> std::optional<std::invoke_result_t<Getter, Pacer>> {
    const auto pacer = peer.pacer();
    if (!pacer) return std::nullopt;
    return std::invoke(getter, *pacer);
  };
}

// The pointer to member picks the counter, so one reading serves sent and received, counts and
// bytes. Without a dispatcher it gives nothing, which increase reports as no gain.
auto of_message(MessageCode code, uint32_t Dispatcher::MessageStats::*counter) {
  return [code, counter](Peer& peer) -> std::optional<uint32_t> {
    const auto dispatcher = peer.dispatcher();
    if (!dispatcher) return std::nullopt;
    return dispatcher->message_stats(code).*counter;
  };
}

// A start of zero means no pause, and so does a missing smoother. Otherwise the length is taken on
// the peer's own clock: a pause begun at 5 s and read at 7 s gives 2 s.
Microseconds pause_length(Peer& peer) {
  const auto smoother = peer.smoother();
  const Microseconds since = smoother ? smoother->pause_time() : 0us;
  return since == 0us ? 0us : peer.time() - since;
}

double number(double value) { return value; }
double number(Microseconds time) { return to_seconds(time); }

// An absent value counts as 0. The two overloads for plain values must stay above this one, since
// argument-dependent lookup does not search this namespace for a double or a std::chrono time.
template <typename T>
double number(const std::optional<T>& value) {
  return value ? number(*value) : 0;
}

// The reading as it stands; a time in seconds.
template <typename Reading>
auto current(Reading reading) {
  return [reading](Peer& peer, Microseconds) { return number(std::invoke(reading, peer)); };
}

// What a counter has gained since the previous sample, also across its wrap.
template <typename Reading>
auto increase(Reading reading) {
  // The first call returns the whole count, as the previous one starts at 0. Unsigned subtraction
  // carries the gain over a wrap: from 4294967290 to 5 is 11. When the reading gives nothing the
  // previous count stays, so the next gain spans the gap.
  return [reading, previous = uint32_t{0}](Peer& peer, Microseconds) mutable -> double {
    const std::optional<uint32_t> count = std::invoke(reading, peer);
    return count ? *count - std::exchange(previous, *count) : 0;
  };
}

// The increase of a byte counter in KiB/s.
template <typename Reading>
auto speed(Reading reading) {
  return [gained = increase(reading)](Peer& peer, Microseconds elapsed) mutable {
    // For example, 153600 bytes gained in 300 ms are 500 KiB/s.
    const double bytes = gained(peer, elapsed);
    return elapsed == 0us ? 0 : bytes / to_seconds(elapsed) / kBytesPerKibibyte;
  };
}

// The whole process's CPU seconds since the previous sample.
auto cpu_time() {
  // The timer starts at registration and counts nanoseconds. User and system time are added, so
  // waiting costs nothing: a total that goes from 1.2e9 to 1.5e9 gives 0.3.
  return [timer = boost::timer::cpu_timer(), previous = int64_t{0}](Peer&, Microseconds) mutable {
    const boost::timer::cpu_times times = timer.elapsed();
    const int64_t total = times.user + times.system;
    return static_cast<double>(total - std::exchange(previous, total)) / std::nano::den;
  };
}

bool has_final_update(std::string_view name) {
  return name.starts_with("total_") || name == "curr_time_in_swarm";
}

}  // namespace

// The order here is the order of publication.
void PeerSampler::_register_catalogue() {
  constexpr unsigned kRange = kMin | kMax | kMean;
  constexpr unsigned kDelay = kMax | kMean | kMedian | kLast;
  constexpr unsigned kPause = kMax | kMedian | kSum;
  const auto written = of_pacer(&Pacer::bytes_written);
  const auto video_bitrate = of_pacer([](const Pacer& pacer) { return pacer.bitrate() * 8; });

  // clang-format off
  //   name                       value                                   sample report aggregates
  _add("curr_time_in_swarm",      current(&Peer::time_in_swarm),           300ms,  1s, kLast);
  _add("curr_down_speed",         speed(&Peer::bytes_received),            300ms,  1s, kRange);
  _add("curr_up_speed",           speed(written),                          300ms,  1s, kRange);
  _add("curr_play_delay",         current(&Peer::play_delay),              300ms,  1s, kDelay);
  _add("curr_pacer_delay",        current(of_pacer(&Pacer::queue_delay)),  300ms,  1s, kDelay);
  _add("curr_pause_time",         current(pause_length),                   300ms, 60s, kPause);
  _add("curr_smoother_resets",    increase(&Peer::smoother_resets),        300ms, 60s, kSum);
  _add("curr_smoother_skips",     increase(&Peer::skip_events),            300ms, 60s, kSum);
  _add("curr_cpu_time",           cpu_time(),                                 1s, 60s, kSum);
  _register_message_statistics();
  _add("curr_num_upload_peers",   current(of_pacer(&Pacer::upload_count)),   10s, 10s, kLast);
  _add("curr_num_download_peers", current(&Peer::download_peer_count),       10s, 10s, kLast);
  _add("curr_vid_bitrate",        current(video_bitrate),                  300ms,  1s, kRange);
  _add("total_skip_events",       current(&Peer::skip_events),               60s, 60s, kLast);
  _add("total_smoother_resets",   current(&Peer::smoother_resets),           60s, 60s, kLast);
  _add("total_pacer_written",     current(written),                          60s, 60s, kLast);
  _add("total_smoother_recvd",    current(&Peer::bytes_received),            60s, 60s, kLast);
  _add("nat_connectable",         current(&Peer::nat_connectable),           30s, 30s, kLast);
  _add("swarm_size",              current(&Peer::swarm_size),                15s, 15s, kLast);
  _add("swarm_health",            current(&Peer::swarm_health_value),        15s, 15s, kLast);
  // clang-format on

  const auto now = Clock::now();
  // The inner braces fill the Statistic part and leave last_value at NaN, so the first reading is
  // published even if it is 0. After that, _make_pass publishes changes alone.
  events_ = {{{"welcomed_to_swarm", current(&Peer::joined), kEventPollPeriod, now}},
             {{"left_swarm", current(&Peer::stopped), kEventPollPeriod, now}},
             {{"forced_leave_swarm", current(&Peer::forced_leave), kEventPollPeriod, now}}};
}

void PeerSampler::_register_message_statistics() {
  using Stats = Dispatcher::MessageStats;
  constexpr std::array kCounters = {
      std::pair{"curr_msg_types_sent.%s.count", &Stats::sent_count},
      std::pair{"curr_msg_types_sent.%s.bytes", &Stats::sent_bytes},
      std::pair{"curr_msg_types_recvd.%s.count", &Stats::received_count},
      std::pair{"curr_msg_types_recvd.%s.bytes", &Stats::received_bytes},
  };
  for (const auto [code, name] : kMessageNames) {
    for (const auto& [pattern, counter] : kCounters) {
      // Each call of increase makes a counter memory of its own. The sample and report periods are
      // equal, so a report holds one sample: the gain since the last report.
      _add(safe_format(pattern, name), increase(of_message(code, counter)), 60s, 60s, kLast);
    }
  }
}

void PeerSampler::_add(std::string name, ValueFunction value, Microseconds sample_period,
                       Microseconds report_period, unsigned aggregates) {
  const auto now = Clock::now();
  // Must come before the name is moved into the statistic.
  const bool final_update = has_final_update(name);
  Statistic statistic{std::move(name), std::move(value), sample_period, now};
  stats_.push_back({std::move(statistic), report_period, now, aggregates, final_update});
}

}  // namespace kelo
