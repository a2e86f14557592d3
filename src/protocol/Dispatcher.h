#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "net/PortForwarder.h"
#include "net/UDPInterface.h"
#include "protocol/MessageHandler.h"

namespace kelo {

// One stream's UDP port: it encodes what the peer sends, decodes what arrives, and counts both.
//
// Partners may speak before the tracker has answered, so everything but the tracker's verdict is
// held back until then. Any thread may call it. The lock guards every field and is never held
// during a call out. An open port keeps the dispatcher alive, so its owner must close it.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  struct MessageStats {
    uint32_t sent_count = 0;
    uint32_t sent_bytes = 0;
    uint32_t received_count = 0;
    uint32_t received_bytes = 0;
  };

  // What arrives before the join beyond this many datagrams is dropped.
  static constexpr size_t kMaxQueuedDatagrams = 256;

  explicit Dispatcher(std::shared_ptr<UDPInterface> udp) : udp_(std::move(udp)) {}
  ~Dispatcher() { close(); }

  // Binds the first port of the range that is free and, with `forward`, has the gateway map it.
  bool open(uint16_t first_port, uint16_t last_port, bool forward,
            std::shared_ptr<MessageHandler> handler);

  // Releases the port and its mapping, for good. It may wait seconds for the gateway.
  void close();

  uint16_t port() const;
  MessageStats message_stats(MessageCode code) const;
  // As the host's interfaces say; false once closed.
  bool is_on_own_subnet(const Address& address) const;

  void on_receive(ByteSpan datagram, const Endpoint& from);
  // A datagram that came to the discovery group. Only announcements are sent there.
  void on_group_receive(ByteSpan datagram, const Endpoint& from);
  void send(const Endpoint& to, ByteSpan datagram);

  // To the tracker.
  void send_join_swarm(const Endpoint& to, const SwarmId& swarm_id);
  void send_leave_swarm(const Endpoint& to, const SwarmId& swarm_id, bool peer_abort);
  void send_still_here(const Endpoint& to, uint32_t health, const SwarmId& swarm_id);

  // Finding partners. `own` is always the sender's public endpoint.
  void send_request_peers(const Endpoint& to, int club, const SwarmTag& tag);
  void send_request_peers_response(const Endpoint& to, int club, const EndpointSet& peers);
  void send_request_all_peers(const Endpoint& to, const SwarmTag& tag);
  void send_request_all_peers_response(const Endpoint& to, const PerClub<EndpointSet>& peers);
  void send_request_relays(const Endpoint& to, int club, const std::vector<Endpoint>& targets);
  void send_relay(const Endpoint& to, int club, const Endpoint& requester);
  void send_ping(const Endpoint& to, int club);
  void send_pong(const Endpoint& to, int club, bool is_source, const Endpoint& own,
                 Microseconds time, const Cookie& cookie);
  // Goes to the other streams of this server and to the discovery group.
  void send_local_peer_announce(const Endpoint& own, const SwarmId& swarm_id);

  // Opening and ending connections. `cookie` is the one that the receiver made for the sender.
  void send_request_receiving(const Endpoint& to, int club, const Endpoint& own, Microseconds time,
                              const Cookie& cookie, const Cookie& own_cookie);
  void send_receiving(const Endpoint& to, bool in_club, uint32_t connection_id, const Endpoint& own,
                      const Cookie& cookie, const SwarmCheck& swarm_check,
                      const ClubRequest& request);
  void send_not_receiving(const Endpoint& to, int club, uint32_t connection_id);
  void send_not_uploading(const Endpoint& to, int club, uint32_t connection_id,
                          NotUploadingReason reason);

  // On a connection.
  void send_payload(const Endpoint& to, Microseconds send_time, uint32_t connection_id,
                    uint32_t sequence, ByteSpan packet);
  void send_keep_up(const Endpoint& to, int club, uint32_t connection_id, uint32_t sequence);
  void send_ack(const Endpoint& to, uint32_t connection_id, uint32_t max_sequence,
                const ClubRequest& request);
  void send_prove_it(const Endpoint& to, int club, uint32_t connection_id);
  void send_get_hip(const Endpoint& to, ByteSpan signed_header);

 private:
  struct QueuedDatagram {
    Bytes bytes;
    Endpoint from;
    bool to_group;
  };

  std::optional<uint16_t> _bind(UDPInterface& udp, uint16_t first_port, uint16_t last_port);
  bool _forward(uint16_t port);
  void _receive(ByteSpan datagram, const Endpoint& from, bool to_group);
  void _replay_queued();
  void _on_port_reset();

  mutable std::mutex mutex_;
  std::shared_ptr<UDPInterface> udp_;  // Empty once closed.
  std::shared_ptr<MessageHandler> handler_;
  std::unique_ptr<PortForwarder> forwarder_;
  std::optional<uint16_t> port_;
  bool queue_until_joined_ = true;
  std::vector<QueuedDatagram> queue_;
  std::array<MessageStats, 256> statistics_;  // By code.
};

}  // namespace kelo
