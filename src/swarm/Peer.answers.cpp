// Which answers a peer sends to addresses that may be forged.

#include <type_traits>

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

// A partner returned our cookie; a download shows it only once it is established.
bool Peer::_is_proven(const Endpoint& address) {
  bool proven = false;
  _for_each_link([&](const auto& link) {
    if constexpr (std::is_same_v<std::decay_t<decltype(link)>, Connection>) {
      proven |= link.established && link.address == address;
    } else {
      proven |= link.address == address;
    }
  });
  return proven;
}

}  // namespace kelo
