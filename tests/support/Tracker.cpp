#include "support/Tracker.h"

#include "protocol/Club.h"

namespace kelo {
namespace {

ByteWriter& write_status(ByteWriter& message, uint32_t swarm_size) {
  return message.u16(100).u16(100).u32(swarm_size).u8(77);
}

}  // namespace

ByteWriter join_swarm_response(const Endpoint& peer, uint32_t swarm_size, int club,
                               const std::vector<Endpoint>& peers) {
  ByteWriter message = begin_message(MessageCode::kJoinSwarmResponse);
  write_status(message.bytes(EncodedEndpoint(peer)), swarm_size).u8(club);
  for (const Endpoint& other : peers) message.bytes(EncodedEndpoint(other));
  return message;
}

Tracker::Tracker(std::shared_ptr<UDPInterface> udp) : udp_(std::move(udp)) {
  udp_->open_port(
      kPort, [this](ByteSpan data, const Endpoint& from, uint16_t) { _on_datagram(data, from); },
      nullptr, Address());
}

void Tracker::send_foad(const Endpoint& to) {
  udp_->send(begin_message(MessageCode::kFoad), kPort, to);
}

void Tracker::_on_datagram(ByteSpan datagram, const Endpoint& from) {
  const MessageCode code{datagram.front()};
  if (code == MessageCode::kJoinSwarm) {
    const int club = clubs_.try_emplace(from, _smallest_club()).first->second;
    udp_->send(join_swarm_response(from, clubs_.size(), club, _peers_for(from)), kPort, from);
  } else if (code == MessageCode::kStillHere) {
    ByteWriter message = begin_message(MessageCode::kStillHereResponse);
    udp_->send(write_status(message, clubs_.size()), kPort, from);
  } else if (code == MessageCode::kLeaveSwarm) {
    clubs_.erase(from);
    ++leaves;
  }
}

int Tracker::_smallest_club() const {
  PerClub<int> sizes{};
  for (const auto& [member, club] : clubs_) ++sizes[club];
  return static_cast<int>(std::ranges::min_element(sizes) - sizes.begin());
}

std::vector<Endpoint> Tracker::_peers_for(const Endpoint& newcomer) {
  std::vector<std::pair<Endpoint, int>> others(clubs_.begin(), clubs_.end());
  std::erase_if(others, [&](const auto& other) { return other.first == newcomer || !lists_peers; });
  std::ranges::shuffle(others, random_);
  std::vector<Endpoint> peers;
  for (size_t i = 0; i < std::min<size_t>(3, others.size()); ++i) peers.push_back(others[i].first);

  std::ranges::shuffle(others, random_);
  PerClub<bool> listed{};
  for (const auto& [member, club] : others) {
    if (!std::exchange(listed[club], true)) peers.push_back(member);
  }
  return peers;
}

}  // namespace kelo
