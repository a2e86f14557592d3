#include "stream/PeerFactory.h"

#include <cstring>
#include <utility>

namespace kelo {
namespace {

// The table's running stream of that name, with the delegate, if there is one, subscribed to it.
// For an encoder, a stream that already has one is found, but `taken` is set and nobody joins.
// Clients are added only under the factory's lock, so nobody can join between the two looks.
template <typename Table>
std::shared_ptr<PeerWrapper> join_running(const Table& table, const typename Table::key_type& name,
                                          const std::shared_ptr<PeerDelegate>& delegate,
                                          bool encoder, bool& taken) {
  for (auto [entry, end] = table.equal_range(name); entry != end; ++entry) {
    const std::shared_ptr<PeerWrapper>& stream = entry->second;
    if (!stream->is_running()) continue;
    taken = delegate && encoder && stream->has_encoder();
    if (taken || !delegate || stream->add_delegate(delegate, encoder)) return stream;
  }
  return nullptr;
}

}  // namespace

template <typename Key>
size_t PeerFactory::StreamHash::operator()(const std::pair<Endpoint, Key>& stream) const {
  uint32_t key_start = 0;
  std::memcpy(&key_start, stream.second.data(), sizeof key_start);
  return hash_combine(hash_combine(0, key_start), hash_endpoint(stream.first));
}

PeerFactory::PeerFactory(uint16_t peer_port_min, uint16_t peer_port_max)
    : port_min_(peer_port_min), port_max_(peer_port_max) {}

PeerFactory::~PeerFactory() {
  const uint16_t discovery_port = udp_manager_->multicast_endpoint().port();
  if (discovery_port != 0) udp_manager_->close_port(discovery_port);
}

// Without the port the streams still announce themselves, so a failure changes nothing here.
void PeerFactory::enable_local_peer_discovery(const Address& group, uint16_t port) {
  const auto receive = [weak = weak_from_this()](ByteSpan datagram, const Endpoint& from,
                                                 uint16_t /*port*/) {
    if (const auto self = weak.lock()) self->on_local_discovery_datagram(datagram, from);
  };
  std::lock_guard lock(mutex_);
  local_discovery_ = true;
  udp_manager_->open_port(port, receive, nullptr, group);
}

void PeerFactory::enable_on_air_threads(std::string host, uint16_t port) {
  std::lock_guard lock(mutex_);
  on_air_settings_ = {std::move(host), port};
}

void PeerFactory::enable_peer_samplers(Microseconds period, StatChannel* stat_channel,
                                       PeerEventChannel* peer_event_channel) {
  std::lock_guard lock(mutex_);
  sampler_settings_ = {period, stat_channel, peer_event_channel};
}

bool PeerFactory::peer_samplers_enabled() const {
  std::lock_guard lock(mutex_);
  return sampler_settings_.has_value();
}

StatChannel* PeerFactory::stat_channel() const {
  std::lock_guard lock(mutex_);
  return sampler_settings_ ? sampler_settings_->stat_channel : nullptr;
}

PeerEventChannel* PeerFactory::peer_event_channel() const {
  std::lock_guard lock(mutex_);
  return sampler_settings_ ? sampler_settings_->peer_event_channel : nullptr;
}

// Two callers may both start the stream. The first to come back keeps it, and the other stops its
// own and joins that one, or is refused if both are the stream's encoders.
template <typename Key>
std::shared_ptr<PeerWrapper> PeerFactory::_create_peer(
    Table<Key>& table, std::shared_ptr<Peer> (PeerWrapper::*start)(const Key&),
    const Endpoint& tracker, const std::shared_ptr<PeerDelegate>& delegate, const Key& key,
    bool encoder, Refusal& refusal) {
  const std::pair name(tracker, key);
  bool taken = false;
  const auto joined = [&](std::shared_ptr<PeerWrapper> stream) {
    refusal = taken ? Refusal::kHasPublisher : Refusal::kNone;
    return taken ? nullptr : std::move(stream);
  };
  std::unique_lock lock(mutex_);
  auto running = join_running(table, name, delegate, encoder, taken);
  if (running || !delegate) return joined(running);
  lock.unlock();

  auto fresh = _make_wrapper(tracker);
  if (!std::invoke(start, fresh, key)) {
    refusal = Refusal::kNoFreePort;
    return nullptr;
  }

  lock.lock();
  auto winner = join_running(table, name, delegate, encoder, taken);
  if (!winner && fresh->add_delegate(delegate, encoder)) {
    table.emplace(name, fresh);
    return joined(fresh);
  }
  lock.unlock();
  fresh->stop();
  return joined(winner);
}

// Only the settings are read under the lock; the wrapper is made outside it.
std::shared_ptr<PeerWrapper> PeerFactory::_make_wrapper(const Endpoint& tracker) const {
  std::unique_lock lock(mutex_);
  const bool local_discovery = local_discovery_;
  const auto on_air_settings = on_air_settings_;
  const auto sampler_settings = sampler_settings_;
  lock.unlock();
  auto wrapper = std::make_shared<PeerWrapper>(udp_manager_, udp_manager_, tracker, port_min_,
                                               port_max_, local_discovery);
  if (on_air_settings) wrapper->enable_on_air_thread(*on_air_settings);
  if (sampler_settings) wrapper->enable_peer_sampler(*sampler_settings);
  return wrapper;
}

std::shared_ptr<PeerWrapper> PeerFactory::create_source(
    const Endpoint& tracker, const BatchSign::SignKey& key,
    const std::shared_ptr<PeerDelegate>& delegate, Refusal* refusal, Role role) {
  Refusal ignored{};
  return _create_peer(sources_, &PeerWrapper::start_source, tracker, delegate, key,
                      /*encoder=*/role == Role::kEncoder, refusal ? *refusal : ignored);
}

std::shared_ptr<PeerWrapper> PeerFactory::create_viewer(
    const Endpoint& tracker, const BatchSign::VerifyKey& key,
    const std::shared_ptr<PeerDelegate>& delegate, Refusal* refusal) {
  Refusal ignored{};
  return _create_peer(viewers_, &PeerWrapper::start_viewer, tracker, delegate, key,
                      /*encoder=*/false, refusal ? *refusal : ignored);
}

template <typename Predicate>
void PeerFactory::_stop_streams_if(Predicate is_done) {
  DeferredActions actions;
  const auto take_if_done = [&](const auto& entry) {
    if (!is_done(*entry.second)) return false;
    actions.add(&PeerWrapper::stop, entry.second);
    return true;
  };
  {
    std::lock_guard lock(mutex_);
    std::erase_if(sources_, take_if_done);
    std::erase_if(viewers_, take_if_done);
  }
  invoke_all(actions);
}

void PeerFactory::remove_delegate(const std::shared_ptr<PeerDelegate>& delegate) {
  _stop_streams_if([&](PeerWrapper& stream) {
    stream.remove_delegate(delegate);
    return !stream.has_delegates();
  });
}

void PeerFactory::stop() {
  if (origin_.is_inherited()) return;
  _stop_streams_if([](PeerWrapper& /*stream*/) { return true; });
}

// Every stream gets the datagram, as one that came through the group.
void PeerFactory::on_local_discovery_datagram(ByteSpan datagram, const Endpoint& from) {
  DeferredActions actions;
  const auto hand_to_all = [&](const auto& table) {
    for (const auto& [name, stream] : table) {
      const auto peer = stream->peer();
      const auto dispatcher = peer ? peer->dispatcher() : nullptr;
      if (dispatcher) actions.add(&Dispatcher::on_group_receive, dispatcher, datagram, from);
    }
  };
  {
    std::lock_guard lock(mutex_);
    hand_to_all(sources_);
    hand_to_all(viewers_);
  }
  invoke_all(actions);
}

}  // namespace kelo
