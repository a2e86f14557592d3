#include <cassert>

#include "protocol/Dispatcher.h"

namespace kelo {
namespace {

using enum MessageCode;

ByteWriter begin_versioned(MessageCode code) {
  ByteWriter message = begin_message(code);
  message.u32(kProtocolVersion);
  return message;
}

template <typename Endpoints>
ByteWriter& write_endpoints(ByteWriter& message, const Endpoints& endpoints) {
  for (const Endpoint& endpoint : endpoints) message.bytes(EncodedEndpoint(endpoint));
  return message;
}

}  // namespace

void Dispatcher::send_join_swarm(const Endpoint& to, const SwarmId& swarm_id) {
  send(to, begin_versioned(kJoinSwarm).bytes(swarm_id));
}

void Dispatcher::send_leave_swarm(const Endpoint& to, const SwarmId& swarm_id, bool peer_abort) {
  send(to, begin_versioned(kLeaveSwarm).u8(peer_abort).bytes(swarm_id));
}

void Dispatcher::send_still_here(const Endpoint& to, uint32_t health, const SwarmId& swarm_id) {
  send(to, begin_versioned(kStillHere).u32(health).bytes(swarm_id));
}

void Dispatcher::send_request_peers(const Endpoint& to, int club, const SwarmTag& tag) {
  send(to, begin_message(kRequestPeers).u8(club).bytes(tag));
}

void Dispatcher::send_request_peers_response(const Endpoint& to, int club,
                                             const EndpointSet& peers) {
  auto message = allocate_message<MessageRequestPeersResponse>(peers.size());
  send(to, write_endpoints(message.u8(club), peers));
}

void Dispatcher::send_request_all_peers(const Endpoint& to, const SwarmTag& tag) {
  send(to, begin_message(kRequestAllPeers).bytes(tag));
}

void Dispatcher::send_request_all_peers_response(const Endpoint& to,
                                                 const PerClub<EndpointSet>& peers) {
  size_t size = 0;
  for (const EndpointSet& list : peers) size += 1 + list.size() * EncodedEndpoint::kSize;
  auto message = allocate_message<MessageRequestAllPeersResponse>(size);
  for (const EndpointSet& list : peers) {
    assert(list.size() <= kMaxPeersPerClub);
    write_endpoints(message.u8(list.size()), list);
  }
  send(to, message);
}

void Dispatcher::send_request_relays(const Endpoint& to, int club,
                                     const std::vector<Endpoint>& targets) {
  auto message = allocate_message<MessageRequestRelays>(targets.size());
  send(to, write_endpoints(message.u8(club), targets));
}

void Dispatcher::send_relay(const Endpoint& to, int club, const Endpoint& requester) {
  send(to, begin_message(kRelay).u8(club).bytes(EncodedEndpoint(requester)));
}

void Dispatcher::send_ping(const Endpoint& to, int club) {
  send(to, begin_versioned(kPing).u8(club));
}

void Dispatcher::send_pong(const Endpoint& to, int club, bool is_source, const Endpoint& own,
                           Microseconds time, const Cookie& cookie) {
  auto message = begin_versioned(kPong);
  message.u8(club).u8(is_source).bytes(EncodedEndpoint(own)).u32(time.count());
  send(to, message.bytes(ByteArray<kPongPadding>{}).bytes(cookie));
}

void Dispatcher::send_local_peer_announce(const Endpoint& own, const SwarmId& swarm_id) {
  std::unique_lock lock(mutex_);
  const auto udp = udp_;
  const auto own_port = port_;
  lock.unlock();
  if (!udp) return;

  auto message = begin_versioned(kLocalPeerAnnounce);
  message.bytes(EncodedEndpoint(own)).bytes(swarm_id);
  const Endpoint group = udp->multicast_endpoint();
  for (uint16_t port : udp->open_ports()) {
    if (port == own_port || port == group.port()) continue;
    send({boost::asio::ip::address_v4::loopback(), port}, message);
  }
  send(group, message);
}

void Dispatcher::send_request_receiving(const Endpoint& to, int club, const Endpoint& own,
                                        Microseconds time, const Cookie& cookie,
                                        const Cookie& own_cookie) {
  auto message = begin_message(kRequestReceiving);
  message.u8(club).bytes(EncodedEndpoint(own)).u32(time.count());
  send(to, message.bytes(cookie).bytes(own_cookie));
}

void Dispatcher::send_receiving(const Endpoint& to, bool in_club, uint32_t connection_id,
                                const Endpoint& own, const Cookie& cookie,
                                const SwarmCheck& swarm_check, const ClubRequest& request) {
  const ByteWriter packets = encode_sequence_set(request.packets);
  auto message = allocate_message<MessageReceiving>(packets.view().size());
  message.u8(in_club).u32(connection_id).bytes(EncodedEndpoint(own)).u32(request.epoch);
  send(to, message.bytes(cookie).bytes(swarm_check).bytes(packets));
}

void Dispatcher::send_not_receiving(const Endpoint& to, int club, uint32_t connection_id) {
  send(to, begin_message(kNotReceiving).u8(club).u32(connection_id));
}

void Dispatcher::send_not_uploading(const Endpoint& to, int club, uint32_t connection_id,
                                    NotUploadingReason reason) {
  auto message = begin_message(kNotUploading);
  send(to, message.u8(club).u32(connection_id).u8(static_cast<uint8_t>(reason)));
}

void Dispatcher::send_payload(const Endpoint& to, Microseconds send_time, uint32_t connection_id,
                              uint32_t sequence, ByteSpan packet) {
  auto message = allocate_message<MessagePayload>(packet.size());
  send(to, message.u32(send_time.count()).u32(connection_id).u32(sequence).bytes(packet));
}

void Dispatcher::send_keep_up(const Endpoint& to, int club, uint32_t connection_id,
                              uint32_t sequence) {
  send(to, begin_message(kKeepUp).u8(club).u32(connection_id).u32(sequence));
}

void Dispatcher::send_ack(const Endpoint& to, uint32_t connection_id, uint32_t max_sequence,
                          const ClubRequest& request) {
  const ByteWriter packets = encode_sequence_set(request.packets);
  auto message = allocate_message<MessageAck>(packets.view().size());
  send(to, message.u32(connection_id).u32(max_sequence).u32(request.epoch).bytes(packets));
}

void Dispatcher::send_prove_it(const Endpoint& to, int club, uint32_t connection_id) {
  send(to, begin_message(kProveIt).u8(club).u32(connection_id));
}

void Dispatcher::send_get_hip(const Endpoint& to, ByteSpan signed_header) {
  send(to, allocate_message<MessageGetHip>(signed_header.size()).bytes(signed_header));
}

}  // namespace kelo
