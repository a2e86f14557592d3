// Which answers a peer sends to addresses that may be forged.

#include "swarm/Peer.h"

namespace kelo {

bool Peer::_may_answer(const Endpoint& to, AnswerLimiter::Kind kind) {
  return _is_proven(to) || answers_.allow(to.address(), kind, scheduler_->time());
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
