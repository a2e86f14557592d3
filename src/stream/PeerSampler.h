#pragma once

#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Time.h"
#include "stream/Channels.h"

namespace kelo {

class Peer;

// Watches one peer from a thread of its own and publishes its statistics and events.
//
// It makes one pass per period, so every statistic's own periods are rounded up to whole passes. It
// holds the peer only during a pass. The lock guards the stop flag alone; the statistics belong to
// the thread.
class PeerSampler {
 public:
  // The channels must outlive the sampler. If the peer is gone already, nothing happens.
  PeerSampler(std::weak_ptr<Peer> peer, Microseconds period, StatChannel* stat_channel,
              PeerEventChannel* event_channel);
  ~PeerSampler() { stop(); }

  // Returns after the last publication, so a subscriber must not call it.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  // Given the time since its previous call. One that reports a change keeps its previous reading.
  using ValueFunction = std::function<double(Peer& peer, Microseconds elapsed)>;

  struct Statistic {
    // Calls the value function if a sample is due.
    std::optional<double> sample(Peer& peer, Clock::time_point now);

    std::string name;
    ValueFunction value;
    Microseconds sample_period;
    Clock::time_point last_sample;
  };

  struct SampledStat : Statistic {
    Microseconds report_period;
    Clock::time_point last_report;
    unsigned aggregates;
    bool final_update;  // It is given one more turn when the sampler ends.
    std::vector<double> samples{};
  };

  struct EventStat : Statistic {
    double last_value = std::numeric_limits<double>::quiet_NaN();  // Unequal to any first value.
  };

  void _run();
  bool _wait_for_next_pass();
  bool _make_pass();
  void _update_stat(SampledStat& stat, Peer& peer);
  void _publish(const SampledStat& stat, std::span<const double> samples) const;
  void _publish_zeroes() const;
  void _publish_event(const char* name, double value) const;

  // PeerSampler.catalogue.cpp
  void _register_catalogue();
  void _register_message_statistics();
  void _add(std::string name, ValueFunction value, Microseconds sample_period,
            Microseconds report_period, unsigned aggregates);

  const std::weak_ptr<Peer> peer_;
  const std::chrono::milliseconds period_;
  StatChannel* const stat_channel_;
  PeerEventChannel* const event_channel_;
  BatchSign::VerifyKey key_{};
  bool is_source_ = false;
  std::vector<SampledStat> stats_;
  std::vector<EventStat> events_;

  std::mutex mutex_;
  std::condition_variable wake_up_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kelo
