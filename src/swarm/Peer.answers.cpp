// Which answers a peer sends to addresses that may be forged.

#include "swarm/Peer.h"

namespace kelo {

// No datagram from elsewhere reaches us with a loopback source, so one is this host's own: its
// other streams, all at 127.0.0.1, would otherwise share one limit and hold up each other's joins.
bool Peer::_may_answer(const Endpoint& to, AnswerLimiter::Kind kind) {
  return _is_proven(to) || to.address().is_loopback() ||
         answers_.allow(to.address(), kind, scheduler_->time());
}

bool Peer::_is_proven(const Endpoint& address) {
  for (const auto& club : partners_) {
    for (const auto& [id, partner] : club) {
      if (partner.address == address) return true;
    }
  }
  bool proven = false;
  for (int club = 0; club < kClubCount; ++club) {
    _for_each_download(club, [&](const Connection& download) {
      proven |= download.established && download.address == address;
    });
  }
  return proven;
}

}  // namespace kelo
