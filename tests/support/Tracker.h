#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <random>

#include "net/UDPInterface.h"
#include "protocol/Messages.h"

namespace kelo {

// What a tracker answers to a join; it asks for a still_here every 2.7 seconds.
ByteWriter join_swarm_response(const Endpoint& peer, uint32_t swarm_size, int club,
                               const std::vector<Endpoint>& peers);

// A tracker for one swarm, on a virtual host or on real sockets. It gives the least populated club,
// and lists three members at random and one of each club.
class Tracker {
 public:
  static constexpr uint16_t kPort = 3000;

  // It must outlive any thread that `udp` has; being its only owner sees to that.
  explicit Tracker(std::shared_ptr<UDPInterface> udp);

  void send_foad(const Endpoint& to);

  std::atomic<bool> lists_peers = true;
  std::atomic<int> leaves = 0;

 private:
  void _on_datagram(ByteSpan datagram, const Endpoint& from);
  int _smallest_club() const;
  std::vector<Endpoint> _peers_for(const Endpoint& newcomer);

  std::mt19937 random_;
  std::map<Endpoint, int> clubs_;
  const std::shared_ptr<UDPInterface> udp_;
};

}  // namespace kelo
