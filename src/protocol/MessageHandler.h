#pragma once

#include <vector>

#include "protocol/Club.h"
#include "protocol/Messages.h"

namespace kelo {

// What the tracker says about the swarm in each of its answers.
struct SwarmStatus {
  // The bounds of the time between a peer's still_here messages.
  Microseconds lower_bound;
  Microseconds upper_bound;
  uint32_t size;
  uint8_t health;
};

// Receives well-formed messages, whoever sent them; checking the sender is up to the handler. A
// club is always 0 to 5, and spans are valid during the call only. Every default does nothing.
class MessageHandler {
 public:
  using Endpoints = std::vector<Endpoint>;

  virtual ~MessageHandler() = default;

  virtual void on_port_reset() {}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
  virtual void on_join_swarm_response(const Endpoint& from, const Endpoint& public_endpoint,
                                      const SwarmStatus& status, int club, const Endpoints& peers) {
  }
  virtual void on_payload(const Endpoint& from, WireTime send_time, uint32_t connection_id,
                          uint32_t sequence, ByteSpan packet) {}
  virtual void on_keep_up(const Endpoint& from, int club, uint32_t connection_id,
                          uint32_t sequence) {}
  virtual void on_foad(const Endpoint& from) {}
  virtual void on_request_relays(const Endpoint& from, int club, const Endpoints& targets) {}
  virtual void on_ping(const Endpoint& from, int club) {}
  // `cookie` is this peer's for the sender, coming back; `their_cookie` is the sender's for it.
  virtual void on_request_receiving(const Endpoint& from, int club, const Endpoint& public_endpoint,
                                    WireTime time, const Cookie& cookie,
                                    const Cookie& their_cookie) {}
  virtual void on_not_uploading(const Endpoint& from, int club, uint32_t connection_id,
                                NotUploadingReason reason) {}
  virtual void on_not_receiving(const Endpoint& from, int club, uint32_t connection_id) {}
  virtual void on_receiving(const Endpoint& from, bool in_club, uint32_t connection_id,
                            const Endpoint& public_endpoint, const Cookie& cookie,
                            const SwarmCheck& swarm_check, const ClubRequest& request) {}
  virtual void on_pong(const Endpoint& from, int club, bool is_source,
                       const Endpoint& public_endpoint, WireTime time, const Cookie& cookie) {}
  virtual void on_request_peers(const Endpoint& from, int club, const SwarmTag& tag) {}
  virtual void on_request_peers_response(const Endpoint& from, int club, const Endpoints& peers) {}
  virtual void on_request_all_peers(const Endpoint& from, const SwarmTag& tag) {}
  virtual void on_request_all_peers_response(const Endpoint& from,
                                             const PerClub<Endpoints>& peers) {}
  virtual void on_relay(const Endpoint& from, int club, const Endpoint& requester) {}
  virtual void on_still_here_response(const Endpoint& from, const SwarmStatus& status) {}
  virtual void on_get_hip(const Endpoint& from, ByteSpan signed_header) {}
  virtual void on_ack(const Endpoint& from, uint32_t connection_id, uint32_t max_sequence,
                      const ClubRequest& request) {}
  virtual void on_local_peer_announce(const Endpoint& from, const Endpoint& public_endpoint,
                                      const SwarmId& swarm_id) {}
  // The same, come through the discovery group rather than to the stream's own port.
  virtual void on_group_announce(const Endpoint& from, const Endpoint& public_endpoint,
                                 const SwarmId& swarm_id) {}
  virtual void on_prove_it(const Endpoint& from, int club, uint32_t connection_id) {}
#pragma GCC diagnostic pop
};

}  // namespace kelo
