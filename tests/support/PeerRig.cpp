#include "support/PeerRig.h"

#include "support/Broadcast.h"
#include "support/Tracker.h"

namespace kelo {

VirtualPeer::VirtualPeer(VirtualNetwork& network, const Endpoint& tracker, Microseconds clock)
    : VirtualPeer(network.add_host(clock), tracker) {}

VirtualPeer::VirtualPeer(std::shared_ptr<VirtualHost> virtual_host, const Endpoint& tracker)
    : host(std::move(virtual_host)),
      endpoint(host->local_address(), kPort),
      dispatcher(std::make_shared<Dispatcher>(host)),
      peer(std::make_shared<Peer>(dispatcher, host, reports, tracker, /*local_discovery=*/true)) {
  dispatcher->open(kPort, kPort, /*forward=*/false, peer);
}

VirtualPeer::~VirtualPeer() {
  peer->stop();
  dispatcher->close();
}

// The dispatcher only sends: the port it opened is then given to the inbox.
Remote::Remote(VirtualNetwork& network, Microseconds clock)
    : Remote(network, network.add_host(clock), VirtualPeer::kPort) {}

Remote::Remote(VirtualNetwork& network, std::shared_ptr<VirtualHost> remote_host, uint16_t port)
    : host(std::move(remote_host)),
      endpoint(host->local_address(), port),
      network_(network),
      encoder_(std::make_shared<Dispatcher>(host)) {
  encoder_->open(endpoint.port(), endpoint.port(), /*forward=*/false, nullptr);
  host->close_port(endpoint.port());
  const auto receive = [this](ByteSpan data, const Endpoint& /*from*/, uint16_t /*port*/) {
    inbox_[MessageCode{data.front()}].push_back(to_bytes(data.subspan(1)));
  };
  host->open_port(endpoint.port(), receive, nullptr, Address());
}

std::vector<Bytes> Remote::take(MessageCode code) {
  network_.run_for(0us);
  return std::exchange(inbox_[code], {});
}

std::vector<Bytes> Remote::wait_for(MessageCode code, Microseconds limit) {
  for (Microseconds waited{}; waited < limit && inbox_[code].empty(); waited += 10ms) {
    network_.run_for(10ms);
  }
  return take(code);
}

PeerRig::PeerRig(Role role) {
  if (role == kSource) {
    peer.initialize_as_source(test_key());
  } else {
    peer.initialize_as_viewer(test_key().verify_key());
  }
}

void PeerRig::join() {
  tracker.send(&Dispatcher::send, address, join_swarm_response(address, 1, kOwnClub, {}));
}

Remote& PeerRig::add_remote(Microseconds clock) { return remotes_.emplace_back(network, clock); }

void PeerRig::introduce(const Remote& remote, int club) {
  const Endpoint neighbour(boost::asio::ip::address_v4::loopback(), VirtualPeer::kPort + 1);
  network.forge(ByteWriter()
                    .u8(static_cast<uint8_t>(MessageCode::kLocalPeerAnnounce))
                    .u32(kProtocolVersion)
                    .bytes(EncodedEndpoint(neighbour))
                    .bytes(peer.swarm_id()),
                neighbour, address);
  network.run_for(0us);
  ByteWriter lists;
  lists.u8(static_cast<uint8_t>(MessageCode::kRequestAllPeersResponse));
  for (int each = 0; each < kClubCount; ++each) {
    lists.u8(each == club ? 1 : 0);
    if (each == club) lists.bytes(EncodedEndpoint(remote.endpoint));
  }
  network.forge(lists, neighbour, address);
  network.run_for(0us);
}

uint32_t PeerRig::add_uploader(Remote& remote, int club) {
  introduce(remote, club);
  remote.send(&Dispatcher::send_pong, address, club, false, remote.endpoint, remote.host->time(),
              Cookie{});
  for (Microseconds waited{}; waited <= 800ms; waited += 10ms) {
    for (const Bytes& proposal : remote.take(MessageCode::kReceiving)) {
      return ByteReader(ByteSpan(proposal).subspan(1)).u32();
    }
    network.run_for(10ms);
  }
  throw std::runtime_error("the peer proposed no download");
}

void PeerRig::add_downloader(Remote& remote, uint32_t connection_id, bool in_club, int club) {
  remote.send(&Dispatcher::send_receiving, address, in_club, connection_id, remote.endpoint,
              peer.make_cookie(remote.endpoint), peer.swarm_id().first<sizeof(SwarmCheck)>(),
              ClubRequest{0, {static_cast<uint32_t>(club), {}}});
}

}  // namespace kelo
