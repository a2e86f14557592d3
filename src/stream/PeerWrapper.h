#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "stream/OnAirThread.h"
#include "stream/PeerSampler.h"
#include "swarm/Peer.h"

namespace kelo {

struct OnAirSettings {
  std::string host;
  uint16_t port;
};

struct SamplerSettings {
  Microseconds period;
  StatChannel* stat_channel;
  PeerEventChannel* peer_event_channel;
};

// One stream: its peer, the peer's port, the threads that report on it, and the local clients to
// which it passes on everything the peer reports.
//
// It is configured and started by one thread before any other sees it, and must be stopped: the
// wrapper and its peer hold each other until then. The lock guards the fields; under it the only
// call out is to ask whether the peer has stopped.
class PeerWrapper final : public PeerDelegate, public std::enable_shared_from_this<PeerWrapper> {
 public:
  PeerWrapper(std::shared_ptr<UDPInterface> udp, std::shared_ptr<Scheduler> scheduler,
              Endpoint tracker, uint16_t port_min, uint16_t port_max, bool local_discovery);

  // Only a source reports that it is on the air.
  void enable_on_air_thread(OnAirSettings settings) { on_air_settings_ = std::move(settings); }
  void enable_peer_sampler(SamplerSettings settings) { sampler_settings_ = settings; }

  // Without a free port they give nothing, and the wrapper is stopped.
  std::shared_ptr<Peer> start_viewer(const BatchSign::VerifyKey& key);
  std::shared_ptr<Peer> start_source(const BatchSign::SignKey& key);

  // Waits for the last statistics, the off-air report and the gateway.
  void stop();

  // Empty unless the stream is between its start and its stop.
  std::shared_ptr<Peer> peer() const;

  // Started, and neither stopped nor out of its swarm.
  bool is_running() const;

  // Refuses unless the stream is running: the client would wait for ever. The stream's encoder, if
  // it has one, is the client that was added as such and has not been removed.
  bool add_delegate(std::shared_ptr<PeerDelegate> delegate, bool encoder = false);
  void remove_delegate(const std::shared_ptr<PeerDelegate>& delegate);
  bool has_delegates() const;
  bool has_encoder() const;

  void left_swarm() override;
  void session_started() override { _fan_out(&PeerDelegate::session_started); }
  void packets_skipped() override { _fan_out(&PeerDelegate::packets_skipped); }
  void play_message(ByteSpan message) override { _fan_out(&PeerDelegate::play_message, message); }

 private:
  template <typename Initialize>
  std::shared_ptr<Peer> _start(Initialize initialize);
  void _start_threads();
  void _stop_threads();
  bool _is_running() const { return peer_ && !peer_->stopped(); }

  template <typename Event, typename... Args>
  void _fan_out(Event event, Args... args) {
    DeferredActions actions;
    {
      std::lock_guard lock(mutex_);
      for (const auto& delegate : delegates_) actions.add(event, delegate, args...);
    }
    invoke_all(actions);
  }

  const Endpoint tracker_;
  const uint16_t port_min_;
  const uint16_t port_max_;
  const bool local_discovery_;
  std::optional<OnAirSettings> on_air_settings_;
  std::optional<SamplerSettings> sampler_settings_;

  mutable std::mutex mutex_;
  std::shared_ptr<UDPInterface> udp_;
  std::shared_ptr<Scheduler> scheduler_;
  // Held here as well, since a peer that has left its swarm soon lets go of it without closing it.
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<Peer> peer_;
  std::unique_ptr<OnAirThread> on_air_thread_;
  std::unique_ptr<PeerSampler> sampler_;
  std::unordered_set<std::shared_ptr<PeerDelegate>> delegates_;
  const PeerDelegate* encoder_ = nullptr;  // One of the delegates.
};

}  // namespace kelo
