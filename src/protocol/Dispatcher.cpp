#include "protocol/Dispatcher.h"

#include "protocol/MessageDecoder.h"

namespace kelo {
namespace {

// The forwarder is stopped first, or a mapping still being made would appear after its removal.
void remove_mapping(PortForwarder& forwarder, uint16_t port) {
  forwarder.stop();
  forwarder.remove_port(port);
}

// Hands on the announcements that came through the discovery group, and nothing else.
class GroupAnnouncements final : public MessageHandler {
 public:
  explicit GroupAnnouncements(MessageHandler& handler) : handler_(handler) {}

  void on_local_peer_announce(const Endpoint& from, const Endpoint& public_endpoint,
                              const SwarmId& swarm_id) override {
    handler_.on_group_announce(from, public_endpoint, swarm_id);
  }

 private:
  MessageHandler& handler_;
};

}  // namespace

bool Dispatcher::open(uint16_t first_port, uint16_t last_port, bool forward,
                      std::shared_ptr<MessageHandler> handler) {
  std::unique_lock lock(mutex_);
  const auto udp = udp_;
  lock.unlock();
  const auto port = udp ? _bind(*udp, first_port, last_port) : std::nullopt;
  if (!port) return false;

  lock.lock();
  if (!udp_) {
    // A close came in between, and found no port to release.
    lock.unlock();
    udp->close_port(*port);
    return false;
  }
  port_ = port;
  handler_ = std::move(handler);
  lock.unlock();
  return !forward || _forward(*port);
}

std::optional<uint16_t> Dispatcher::_bind(UDPInterface& udp, uint16_t first_port,
                                          uint16_t last_port) {
  const auto self = shared_from_this();
  const auto receive = [self](ByteSpan datagram, const Endpoint& from, uint16_t /*port*/) {
    self->on_receive(datagram, from);
  };
  const auto reset = [self] { self->_on_port_reset(); };
  for (unsigned port = first_port; port <= last_port; ++port) {
    if (udp.open_port(port, receive, reset, Address())) return port;
  }
  return std::nullopt;
}

bool Dispatcher::_forward(uint16_t port) {
  auto forwarder = std::make_unique<PortForwarder>(PortForwarder::kDefaultRefreshInterval);
  forwarder->add_port(port, 0, nullptr);
  {
    std::lock_guard lock(mutex_);
    if (udp_) {
      forwarder_ = std::move(forwarder);
      return true;
    }
  }
  remove_mapping(*forwarder, port);
  return false;
}

void Dispatcher::close() {
  std::unique_lock lock(mutex_);
  const auto udp = std::move(udp_);
  const auto handler = std::move(handler_);
  const auto forwarder = std::move(forwarder_);
  const auto port = std::exchange(port_, std::nullopt);
  lock.unlock();
  if (!port) return;
  udp->close_port(*port);
  if (forwarder) remove_mapping(*forwarder, *port);
}

uint16_t Dispatcher::port() const {
  std::lock_guard lock(mutex_);
  return port_.value_or(0);
}

Dispatcher::MessageStats Dispatcher::message_stats(MessageCode code) const {
  std::lock_guard lock(mutex_);
  return statistics_[static_cast<uint8_t>(code)];
}

void Dispatcher::send(const Endpoint& to, ByteSpan datagram) {
  std::unique_lock lock(mutex_);
  if (!udp_ || datagram.empty()) return;
  MessageStats& stats = statistics_[datagram.front()];
  stats.sent_count += 1;
  stats.sent_bytes += datagram.size();
  const auto udp = udp_;
  const uint16_t port = port_.value_or(0);
  lock.unlock();
  udp->send(datagram, port, to);
}

bool Dispatcher::is_on_own_subnet(const Address& address) const {
  std::unique_lock lock(mutex_);
  const auto udp = udp_;
  lock.unlock();
  return udp && udp->is_on_own_subnet(address);
}

void Dispatcher::on_receive(ByteSpan datagram, const Endpoint& from) {
  _receive(datagram, from, false);
}

void Dispatcher::on_group_receive(ByteSpan datagram, const Endpoint& from) {
  _receive(datagram, from, true);
}

void Dispatcher::_receive(ByteSpan datagram, const Endpoint& from, bool to_group) {
  std::unique_lock lock(mutex_);
  if (!udp_ || datagram.empty()) return;
  MessageStats& stats = statistics_[datagram.front()];
  stats.received_count += 1;
  stats.received_bytes += datagram.size();

  const MessageCode code{datagram.front()};
  const bool ends_queuing = !to_group && code == MessageCode::kJoinSwarmResponse;
  if (queue_until_joined_ && !ends_queuing && code != MessageCode::kFoad) {
    if (queue_.size() < kMaxQueuedDatagrams) queue_.push_back({to_bytes(datagram), from, to_group});
    return;
  }
  const auto handler = handler_;
  lock.unlock();
  if (!handler) return;
  if (to_group) {
    GroupAnnouncements announcements(*handler);
    decode_message(datagram, from, announcements);
    return;
  }
  decode_message(datagram, from, *handler);
  if (ends_queuing) _replay_queued();
}

void Dispatcher::_replay_queued() {
  std::unique_lock lock(mutex_);
  queue_until_joined_ = false;
  const auto queued = std::exchange(queue_, {});
  lock.unlock();
  for (const QueuedDatagram& datagram : queued) {
    _receive(datagram.bytes, datagram.from, datagram.to_group);
  }
}

void Dispatcher::_on_port_reset() {
  std::unique_lock lock(mutex_);
  const auto handler = handler_;
  lock.unlock();
  if (handler) handler->on_port_reset();
}

}  // namespace kelo
