// Which answers a peer sends to addresses that may be forged.

#include <limits>
#include <type_traits>

#include "swarm/Peer.h"

namespace kelo {
namespace {

using Limiter = AnswerLimiter;

// An answer of one size never draws more than the requests that it answers allow.
static_assert(Limiter::on_the_wire(MessagePong::size()) <= Limiter::room(MessagePing::size()));
static_assert(Limiter::on_the_wire(MessagePong::size()) <= Limiter::room(MessageRelay::size()));
static_assert(Limiter::on_the_wire(MessageNotReceiving::size()) <=
              Limiter::room(std::min(MessageKeepUp::size(), MessagePayload::size())));
static_assert(Limiter::on_the_wire(MessageNotUploading::size()) <=
              Limiter::room(MessageAck::size()));

}  // namespace

bool Peer::_may_answer(const Endpoint& to, AnswerLimiter::Kind kind) {
  return _may_answer(to, to, kind);
}

bool Peer::_may_answer(const Endpoint& asker, const Endpoint& to, AnswerLimiter::Kind kind) {
  if (_is_this_host(asker, to)) return true;
  const auto standing =
      _is_proven(to) ? AnswerLimiter::Standing::kPartner : AnswerLimiter::Standing::kStranger;
  return answers_.allow(to, kind, standing, scheduler_->time());
}

// Whoever has shown that it receives where the answers go may have them whole, and so may this host
// and the streams of its networks that local discovery found. Any other address of those networks
// is held to the rule like one far away: a data centre's, a campus's or a container's neighbours
// are strangers too.
size_t Peer::_answer_room(const Endpoint& asker, const Endpoint& to, size_t request_size) {
  if (_is_this_host(asker, to) || _is_proven(to) || _is_neighbour(to)) {
    return std::numeric_limits<size_t>::max();
  }
  return AnswerLimiter::room(request_size);
}

// No datagram from elsewhere reaches us with a loopback source, so one from a loopback address that
// is answered at a loopback address is this host's own: its other streams, all at 127.0.0.1, would
// otherwise share one limit and hold up each other's joins. Where the answer goes to an address
// that the datagram only names, as a relay's does, the sender vouches for nothing.
bool Peer::_is_this_host(const Endpoint& asker, const Endpoint& to) {
  return asker.address().is_loopback() && to.address().is_loopback();
}

// A partner returned our cookie; a download shows it only once it is established.
template <typename Link>
bool Peer::_proves(const Link& link) {
  if constexpr (std::is_same_v<Link, Connection>) {
    return link.established;
  } else {
    return true;
  }
}

bool Peer::_is_proven(const Endpoint& address) {
  bool proven = false;
  _for_each_link([&](const auto& link) { proven |= _proves(link) && link.address == address; });
  return proven;
}

// The viewers behind one translator that have proven themselves widen its address's share, so that
// they are answered again together when it moves them all to new ports.
void Peer::_note_proven() {
  const Microseconds now = scheduler_->time();
  _for_each_link([&](const auto& link) {
    if (_proves(link)) answers_.note_proven(link.address, now);
  });
}

// Announcements come every half minute, so a neighbour stays one through two that are lost. On a
// network with more streams than the table holds, the one heard from longest ago goes.
void Peer::_note_neighbour(const Endpoint& endpoint) {
  constexpr size_t kMaxNeighbours = 64;
  if (!neighbours_.contains(endpoint) && neighbours_.size() >= kMaxNeighbours) {
    neighbours_.erase(std::ranges::min_element(neighbours_, {}, [](const auto& neighbour) {
                        return neighbour.second;
                      })->first);
  }
  neighbours_[endpoint] = scheduler_->time();
}

bool Peer::_is_neighbour(const Endpoint& endpoint) {
  const auto found = neighbours_.find(endpoint);
  return found != neighbours_.end() && found->second + kNeighbourLifetime >= scheduler_->time();
}

}  // namespace kelo
