// A search asks known peers for the members of a club and pings each one they name. It also has the
// informant relay the ping, so that both sides send and a path opens through address translators.
// Whoever answers before the search ends is a candidate.

#include <span>

#include "base/Random.h"
#include "logging/Log.h"
#include "swarm/Peer.h"

namespace kelo {
namespace {

constexpr Microseconds kSearchDuration = 800ms;
constexpr size_t kMaxPeersAsked = 10;
constexpr Microseconds kRecentPeerLifetime = 15s;

// As many endpoints as a list of that header may hold in `room` bytes on the wire.
size_t endpoints_in(size_t room, size_t header_size) {
  const size_t header = AnswerLimiter::on_the_wire(header_size);
  return room < header ? 0 : (room - header) / EncodedEndpoint::kSize;
}

// Up to `count` endpoints in all, shared among the lists in turn, each list's own member first: a
// list's sender is the one that surely answers for the club.
void share_out(std::span<EndpointSet> lists, size_t count) {
  size_t total = 0;
  for (const auto& list : lists) total += list.size();
  if (total <= count) return;
  std::vector<std::vector<Endpoint>> queues;
  for (auto& list : lists) {
    auto& queue = queues.emplace_back(random_sample(list, list.size()));
    std::partition(queue.begin(), queue.end(),
                   [](const Endpoint& p) { return p == g_anyEndpoint; });
    list.clear();
  }
  for (size_t turn = 0; count > 0; ++turn) {
    bool any = false;
    for (size_t i = 0; i < queues.size() && count > 0; ++i) {
      if (turn >= queues[i].size()) continue;
      lists[i].insert(queues[i][turn]);
      --count;
      any = true;
    }
    if (!any) return;
  }
}

}  // namespace

void Peer::_find_peers(int club) {
  _act([&](DeferredActions& actions) {
    Search& search = searches_[club];
    if (!joined_ || search.searching || !_is_short_of_partners(club)) return;
    search.searching = true;
    search.search_time = scheduler_->time();
    _schedule(kSearchDuration, &Peer::_schedule_downloads, club, search.search_time);
    for (const Endpoint& peer : random_sample(_known_peers(), kMaxPeersAsked)) {
      search.asked.insert(peer);
      actions.add(&Dispatcher::send_request_peers, dispatcher_, peer, club, _swarm_tag());
    }
  });
}

EndpointSet Peer::_known_peers() {
  EndpointSet peers;
  _for_each_link([&](const auto& link) { peers.insert(link.address); });
  const Microseconds now = scheduler_->time();
  for (auto* recent : {&recent_public_peers_, &recent_private_peers_}) {
    while (!recent->empty() && recent->front().time + kRecentPeerLifetime < now) {
      recent->pop_front();
    }
    for (const RecentPeer& peer : *recent) peers.insert(peer.endpoint);
  }
  return peers;
}

// The members of the club that we know of. g_anyEndpoint stands for this peer itself.
EndpointSet Peer::_club_peers(int club, bool requester_private) {
  EndpointSet peers;
  const auto add = [&](const auto& link) {
    const bool reachable = requester_private || !is_private_address(link.address.address());
    peers.insert(reachable ? link.address : link.public_endpoint);
  };
  if (club_member_[club]) {
    for (const auto& [id, partner] : partners_[club]) {
      if (partner.in_club) add(partner);
    }
    for (const auto& [id, download] : downloads_[club]) add(download);
    peers.insert(g_anyEndpoint);
  }
  if (const auto& download = out_of_club_[club]) peers.insert(download->address);
  return peers;
}

void Peer::on_request_peers(const Endpoint& from, int club, const SwarmTag& tag) {
  _act([&](DeferredActions& actions) {
    if (tag != _swarm_tag()) return;
    EndpointSet peers = _club_peers(club, is_private_address(from.address()));
    peers.erase(from);
    if (peers.empty() || !_may_answer(from, AnswerLimiter::Kind::kRequestPeers)) return;
    const size_t room = _answer_room(from, from, MessageRequestPeers::size());
    share_out({&peers, 1}, endpoints_in(room, MessageRequestPeersResponse::size()));
    actions.add(&Dispatcher::send_request_peers_response, dispatcher_, from, club, peers);
  });
}

// A search takes one answer to each of its questions, and from nobody else, or a stranger could
// have this peer ping whomever it liked.
void Peer::on_request_peers_response(const Endpoint& from, int club, const Endpoints& peers) {
  _act([&](DeferredActions& actions) {
    if (searches_[club].asked.erase(from) != 0) _take_peer_list(from, club, peers, actions);
  });
}

// Pings the members listed, and has the informant relay to them. An honest list is short, so a
// longer one yields a random few.
void Peer::_take_peer_list(const Endpoint& from, int club, const Endpoints& listed,
                           DeferredActions& actions) {
  Search& search = searches_[club];
  const Endpoints members =
      listed.size() > kMaxReportedPeers ? random_sample(listed, kMaxReportedPeers) : listed;
  Endpoints to_relay;
  for (const Endpoint& member : members) {
    const Endpoint& peer = member == g_anyEndpoint ? from : member;
    if (peer == public_endpoint_ || !search.pinged.insert(peer).second) continue;
    if (peer != from) to_relay.push_back(peer);
    actions.add(&Dispatcher::send_ping, dispatcher_, peer, club);
  }
  if (to_relay.empty()) return;
  actions.add(&Dispatcher::send_request_relays, dispatcher_, from, club, to_relay);
}

void Peer::on_request_all_peers(const Endpoint& from, const SwarmTag& tag) {
  _act([&](DeferredActions& actions) {
    // A peer that has joined has at least itself to report, and one that has not has nothing.
    if (!joined_ || tag != _swarm_tag()) return;
    if (!_may_answer(from, AnswerLimiter::Kind::kRequestAllPeers)) return;
    PerClub<EndpointSet> lists;
    for (int club = 0; club < kClubCount; ++club) {
      lists[club] = _club_peers(club, true);
      if (lists[club].size() <= kMaxPeersPerClub) continue;
      const Endpoints sample = random_sample(lists[club], kMaxPeersPerClub);
      lists[club] = EndpointSet(sample.begin(), sample.end());
    }
    const size_t room = _answer_room(from, from, MessageRequestAllPeers::size());
    share_out(lists, endpoints_in(room, MessageRequestAllPeersResponse::size(kClubCount)));
    actions.add(&Dispatcher::send_request_all_peers_response, dispatcher_, from, lists);
  });
}

void Peer::on_request_all_peers_response(const Endpoint& from, const PerClub<Endpoints>& peers) {
  _act([&](DeferredActions& actions) {
    for (int club = 0; club < kClubCount; ++club) {
      if (searches_[club].asked_for_all.erase(from) == 0) continue;
      _take_peer_list(from, club, peers[club], actions);
    }
  });
}

// The searches that run now take the answer.
void Peer::_ask_for_all_peers(const Endpoint& peer) {
  _act([&](DeferredActions& actions) {
    for (Search& search : searches_) {
      if (search.searching) search.asked_for_all.insert(peer);
    }
    actions.add(&Dispatcher::send_request_all_peers, dispatcher_, peer, _swarm_tag());
  });
}

// An honest request names only peers that we listed. Relaying to any other, or twice, would let a
// stranger aim this peer at whomever it likes. Each relay draws a pong towards the sender, so the
// relays count as that many answers to it, and each takes the bytes of both.
void Peer::on_request_relays(const Endpoint& from, int club, const Endpoints& targets) {
  constexpr size_t kRelayCost = AnswerLimiter::on_the_wire(MessageRelay::size()) +
                                AnswerLimiter::on_the_wire(MessagePong::size());
  _act([&](DeferredActions& actions) {
    EndpointSet connected;
    _for_each_link([&](const auto& link) {
      connected.insert({link.address, link.public_endpoint});
    });
    size_t room = _answer_room(from, from, MessageRequestRelays::size(targets.size()));
    for (const Endpoint& target : targets) {
      if (connected.erase(target) == 0) continue;
      if (room < kRelayCost || !_may_answer(from, AnswerLimiter::Kind::kRequestRelays)) return;
      room -= kRelayCost;
      actions.add(&Dispatcher::send_relay, dispatcher_, target, club, from);
    }
  });
}

// As if the requester had pinged us. Its ping and the relay have buckets of their own, since an
// honest search sends both.
void Peer::on_relay(const Endpoint& from, int club, const Endpoint& requester) {
  _answer_ping(from, requester, club, AnswerLimiter::Kind::kRelay);
}

void Peer::on_ping(const Endpoint& from, int club) {
  _answer_ping(from, from, club, AnswerLimiter::Kind::kPing);
}

void Peer::_answer_ping(const Endpoint& asker, const Endpoint& to, int club,
                        AnswerLimiter::Kind kind) {
  _act([&](DeferredActions& actions) {
    if (!club_member_[club] || !_may_answer(asker, to, kind)) return;
    actions.add(&Dispatcher::send_pong, dispatcher_, to, club, is_source_, public_endpoint_,
                scheduler_->time(), make_cookie(to));
  });
}

void Peer::on_pong(const Endpoint& from, int club, bool is_source, const Endpoint& public_endpoint,
                   WireTime time, const Cookie& cookie) {
  _act([&](DeferredActions& /*actions*/) {
    if (public_endpoint == public_endpoint_) return;
    _note_public_endpoint(from, public_endpoint);
    Search& search = searches_[club];
    if (!search.searching || !search.awaits(from)) return;
    // The first address to answer for a member holds it until the search ends: a pong proves
    // nothing of its sender, so anyone could otherwise draw the member's proposal to itself. An
    // address that claims another member than before takes its candidate along, and a repeat is
    // recorded in place.
    if (const auto member = search.candidates.find(public_endpoint);
        member != search.candidates.end() && member->second.endpoint != from) {
      return;
    }
    if (const auto claim = search.claims.find(from);
        claim != search.claims.end() && claim->second != public_endpoint) {
      search.candidates.erase(claim->second);
    }
    const Microseconds now = scheduler_->time();
    search.candidates[public_endpoint] = {from, public_endpoint, is_source,
                                          now - unwrap_sequence(time, now), cookie};
    search.claims[from] = public_endpoint;
  });
}

// Anyone may send a pong, and unasked ones would fill the candidates with members that need not
// exist, among whom the few proposals of the search would go. So a search takes them only from
// where it pinged, and had the informant relay to. A translator may answer from another port of its
// address than the one that was listed, so an address has as many places as were pinged there.
bool Peer::Search::awaits(const Endpoint& address) const {
  if (pinged.contains(address) || claims.contains(address)) return true;
  const auto there = [&](const Endpoint& endpoint) {
    return endpoint.address() == address.address();
  };
  const auto claimed =
      std::ranges::count_if(claims, [&](const auto& claim) { return there(claim.first); });
  return claimed < std::ranges::count_if(pinged, there);
}

void Peer::_pending_request_timeout(int club, const Endpoint& public_endpoint) {
  _act([&](DeferredActions& actions) {
    if (pending_requests_[club].erase(public_endpoint) == 0) return;
    if (in_club_partner_count(club, true) >= kWantedInClub) return;
    actions.add(&Peer::_find_peers, this, club);
  });
}

void Peer::_announce_local() {
  _act([&](DeferredActions& actions) {
    if (!local_discovery_) return;
    log_info("%d announcing to local network", public_endpoint_);
    _schedule(kAnnouncePeriod, &Peer::_announce_local);
    actions.add(&Dispatcher::send_local_peer_announce, dispatcher_, public_endpoint_, _swarm_id());
  });
}

// An announcer is asked for all its peers, and its lists are taken, so only our own host and
// network may announce: to a stream's port, this host's other streams from 127.0.0.1; through the
// discovery group, any stream of a network that this host is attached to, as the group's port has
// made sure. An announcement from anywhere else is forged or has crossed a router that it should
// not have.
void Peer::on_local_peer_announce(const Endpoint& from, const Endpoint& public_endpoint,
                                  const SwarmId& swarm_id) {
  if (from.address().is_loopback()) _take_announce(from, public_endpoint, swarm_id, false);
}

// The host's interfaces are asked before the lock is taken, since the dispatcher has a lock of its
// own and the answer may take a system call.
void Peer::on_group_announce(const Endpoint& from, const Endpoint& public_endpoint,
                             const SwarmId& swarm_id) {
  const auto port = dispatcher();
  const bool neighbour = port && port->is_on_own_subnet(from.address());
  _take_announce(from, public_endpoint, swarm_id, neighbour);
}

void Peer::_take_announce(const Endpoint& from, const Endpoint& public_endpoint,
                          const SwarmId& swarm_id, bool neighbour) {
  _act([&](DeferredActions& actions) {
    if (!local_discovery_ || !joined_) return;
    if (public_endpoint == public_endpoint_ || swarm_id != _swarm_id()) return;
    log_info("%d received local peer announce broadcast from %d (%d)", public_endpoint_,
             public_endpoint, from);
    recent_private_peers_.push_back({scheduler_->time(), from});
    if (neighbour) _note_neighbour(from);
    actions.add(&Peer::_ask_for_all_peers, this, from);
  });
}

}  // namespace kelo
