/*
 * Starts and stops one stream, and keeps the set of clients that its peer's reports are passed to.
 * A start builds the dispatcher and peer, opens a port, initializes the peer as viewer or source,
 * and then starts the reporting threads. A stop undoes this in reverse, taking the fields out
 * under the lock and doing the slow work after releasing it. It also takes the UDP interface, so a
 * wrapper starts once.
 */
#include "stream/PeerWrapper.h"

#include "logging/Log.h"

namespace kelo {

PeerWrapper::PeerWrapper(std::shared_ptr<UDPInterface> udp, std::shared_ptr<Scheduler> scheduler,
                         Endpoint tracker, uint16_t port_min, uint16_t port_max,
                         bool local_discovery)
    : tracker_(std::move(tracker)),
      port_min_(port_min),
      port_max_(port_max),
      local_discovery_(local_discovery),
      udp_(std::move(udp)),
      scheduler_(std::move(scheduler)) {}

template <typename Initialize>
std::shared_ptr<Peer> PeerWrapper::_start(Initialize initialize) {
  // A second start returns the peer as it is, whichever role was asked for; after a stop it
  // returns null.
  if (peer_ || !udp_) return peer_;
  dispatcher_ = std::make_shared<Dispatcher>(udp_);
  peer_ = std::make_shared<Peer>(dispatcher_, scheduler_, shared_from_this(), tracker_,
                                 local_discovery_);
  try {
    if (dispatcher_->open(port_min_, port_max_, /*forward=*/true, peer_)) {
      // Must come before the threads: they read the peer's role and swarm, and the sampler copies
      // its key on construction.
      initialize(*peer_);
      _start_threads();
      return peer_;
    }
  } catch (...) {
    // Breaks the cycle in which wrapper and peer hold each other, which would otherwise leak both.
    stop();
    throw;
  }
  log_error("error opening dispatcher port: no port from %u to %u is free", port_min_, port_max_);
  stop();
  return nullptr;
}

std::shared_ptr<Peer> PeerWrapper::start_viewer(const BatchSign::VerifyKey& key) {
  return _start([&](Peer& peer) { peer.initialize_as_viewer(key); });
}

std::shared_ptr<Peer> PeerWrapper::start_source(const BatchSign::SignKey& key) {
  return _start([&](Peer& peer) { peer.initialize_as_source(key); });
}

void PeerWrapper::_start_threads() {
  if (on_air_settings_ && peer_->is_source()) {
    on_air_thread_ = std::make_unique<OnAirThread>(on_air_settings_->host, on_air_settings_->port,
                                                   safe_format("%X", peer_->swarm_id()));
  }
  if (sampler_settings_) {
    const auto [period, stat_channel, peer_event_channel] = *sampler_settings_;
    sampler_ = std::make_unique<PeerSampler>(peer_, period, stat_channel, peer_event_channel);
  }
}

void PeerWrapper::stop() {
  // The threads end first, while the peer is still held, so the sampler can read it for its final
  // update.
  _stop_threads();
  std::unique_lock lock(mutex_);
  const auto peer = std::move(peer_);
  const auto delegates = std::exchange(delegates_, {});
  encoder_ = nullptr;
  const auto scheduler = std::move(scheduler_);
  const auto udp = std::move(udp_);
  const auto dispatcher = std::move(dispatcher_);
  // The peer may report back while it stops, and the mutex is not recursive. Such a report now
  // finds no clients and no scheduler. The clients are also released after this point, outside the
  // lock.
  lock.unlock();
  if (peer) peer->stop();
  if (dispatcher) dispatcher->close();
}

void PeerWrapper::_stop_threads() {
  std::unique_lock lock(mutex_);
  const auto on_air_thread = std::move(on_air_thread_);
  const auto sampler = std::move(sampler_);
  // Joining under the lock would block everyone who asks for the peer or removes a client
  // meanwhile.
  lock.unlock();
  if (sampler) sampler->stop();
  if (on_air_thread) {
    on_air_thread->stop();
    on_air_thread->join();
  }
}

std::shared_ptr<Peer> PeerWrapper::peer() const {
  std::lock_guard lock(mutex_);
  return peer_;
}

bool PeerWrapper::is_running() const {
  std::lock_guard lock(mutex_);
  return _is_running();
}

bool PeerWrapper::add_delegate(std::shared_ptr<PeerDelegate> delegate, bool encoder) {
  std::lock_guard lock(mutex_);
  // Tested under the same lock as the insertion, so a concurrent stop either causes a refusal or
  // finds the client in the set.
  if (!_is_running()) return false;
  if (encoder) encoder_ = delegate.get();
  delegates_.insert(std::move(delegate));
  return true;
}

void PeerWrapper::remove_delegate(const std::shared_ptr<PeerDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  if (delegate.get() == encoder_) encoder_ = nullptr;
  delegates_.erase(delegate);
}

bool PeerWrapper::has_encoder() const {
  std::lock_guard lock(mutex_);
  return encoder_ != nullptr;
}

bool PeerWrapper::has_delegates() const {
  std::lock_guard lock(mutex_);
  return !delegates_.empty();
}

// The peer has yet to send its goodbyes. Told now, the clients would end at once, and the last of
// them could close the port first; so they are told when the scheduler's thread is next free.
void PeerWrapper::left_swarm() {
  std::unique_lock lock(mutex_);
  const auto scheduler = scheduler_;
  lock.unlock();
  if (!scheduler) return;
  // The task keeps the wrapper alive until it runs. The clients are looked up then, so one removed
  // in the meantime is not told.
  scheduler->schedule([self = shared_from_this()] { self->_fan_out(&PeerDelegate::left_swarm); },
                      0us);
}

}  // namespace kelo
