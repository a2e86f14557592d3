// Which answers a peer sends to addresses that may be forged.

#include "swarm/Peer.h"

namespace kelo {

bool Peer::_may_answer(const Endpoint& to, AnswerLimiter::Kind kind) {
  return _may_answer(to, to, kind);
}

// No datagram from elsewhere reaches us with a loopback source, so one from a loopback address that
// is answered at a loopback address is this host's own: its other streams, all at 127.0.0.1, would
// otherwise share one limit and hold up each other's joins. Where the answer goes to an address
// that the datagram only names, as a relay's does, the sender vouches for nothing.
bool Peer::_may_answer(const Endpoint& asker, const Endpoint& to, AnswerLimiter::Kind kind) {
  const bool this_host = asker.address().is_loopback() && to.address().is_loopback();
  return this_host || _is_proven(to) || answers_.allow(to.address(), kind, scheduler_->time());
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
