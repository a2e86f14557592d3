// The downloader owns a connection: it draws the id and proposes it with `receiving`. Within a club
// an uploader may also invite that with `request_receiving`. Either side ends it by saying so.

#include <limits>

#include "base/Random.h"
#include "logging/Log.h"
#include "swarm/Peer.h"

namespace kelo {
namespace {

constexpr Microseconds kProposalPeriod = 500ms;
constexpr Microseconds kOfferTimeout = 1s;
constexpr Microseconds kProposedTimeout = 1200ms;
constexpr Microseconds kEstablishedTimeout = 400ms;
constexpr Microseconds kAckTimeout = 4s;

template <typename Table>
EndpointSet public_endpoints(const Table& links) {
  EndpointSet endpoints;
  for (const auto& [id, link] : links) endpoints.insert(link.public_endpoint);
  return endpoints;
}

// Up to `count` candidates at random: none that is excluded, and the avoided only if need be.
template <typename Candidate>
std::vector<Candidate> choose(std::vector<Candidate> candidates, size_t count,
                              const EndpointSet& excluded, const EndpointSet& avoided) {
  std::erase_if(candidates, [&](const auto& c) { return excluded.contains(c.public_endpoint); });
  shuffle(candidates);
  std::stable_partition(candidates.begin(), candidates.end(),
                        [&](const auto& c) { return !avoided.contains(c.public_endpoint); });
  candidates.resize(std::min(count, candidates.size()));
  return candidates;
}

}  // namespace

// Ends the club's search and connects to some of those it found.
void Peer::_schedule_downloads(int club, Microseconds search_time) {
  _act([&](DeferredActions& actions) {
    Search& search = searches_[club];
    if (!search.searching || search.search_time != search_time) return;
    std::vector<Candidate> candidates;
    for (const auto& [endpoint, candidate] : search.candidates) candidates.push_back(candidate);
    search = {};

    if (!_is_short_of_partners(club)) return;
    if (club_member_[club]) {
      _choose_in_club(club, candidates, actions);
    } else if (!candidates.empty()) {
      _download_from(club, random_element(candidates), actions);
      return;
    }
    actions.add(&Peer::_find_peers, this, club);
  });
}

// Two members that feed only each other get nothing, so each direction avoids the other's peers.
void Peer::_choose_in_club(int club, const std::vector<Candidate>& candidates,
                           DeferredActions& actions) {
  const EndpointSet uploaders = public_endpoints(downloads_[club]);
  EndpointSet downloaders = public_endpoints(partners_[club]);
  downloaders.insert(pending_requests_[club].begin(), pending_requests_[club].end());
  const auto missing = [](size_t count) { return kWantedInClub - std::min(count, kWantedInClub); };

  const size_t downloads = is_source_ ? 0 : missing(downloads_[club].size());
  for (const Candidate& candidate : choose(candidates, downloads, uploaders, downloaders)) {
    _download_from(club, candidate, actions);
  }
  const size_t offers = missing(in_club_partner_count(club, true));
  for (const Candidate& candidate : choose(candidates, offers, downloaders, uploaders)) {
    _offer_upload(club, candidate, actions);
  }
}

Peer::Connection& Peer::_add_download(int club, const Endpoint& address,
                                      const Endpoint& public_endpoint, Microseconds delay) {
  const Microseconds now = scheduler_->time();
  const uint32_t id = random_uniform(1U, std::numeric_limits<uint32_t>::max());
  const Connection connection{.address = address,
                              .public_endpoint = public_endpoint,
                              .club = club,
                              .connection_id = id,
                              .min_delay = delay,
                              // Send times must unwrap around the same point as that delay did.
                              .last_send_time = now - delay,
                              .last_receive = now};
  if (club_member_[club]) {
    log_debug("%d adding in club download for %d (club = %d, connection id = %u)", public_endpoint_,
              public_endpoint, club, id);
    return downloads_[club][id] = connection;
  }
  log_debug("%d adding out of club download for %d (club = %d, connection id = %u)",
            public_endpoint_, public_endpoint, club, id);
  return out_of_club_[club].emplace(connection);
}

void Peer::_download_from(int club, const Candidate& candidate, DeferredActions& actions) {
  const Connection& connection =
      _add_download(club, candidate.endpoint, candidate.public_endpoint, candidate.delay);
  actions.add(&Peer::_send_receiving, this, club, connection.connection_id, candidate.cookie);
}

void Peer::_offer_upload(int club, const Candidate& candidate, DeferredActions& actions) {
  pending_requests_[club].insert(candidate.public_endpoint);
  _schedule(kOfferTimeout, &Peer::_pending_request_timeout, club, candidate.public_endpoint);
  actions.add(&Dispatcher::send_request_receiving, dispatcher_, candidate.endpoint, club,
              public_endpoint_, scheduler_->time(), candidate.cookie,
              make_cookie(candidate.endpoint));
}

// Proposes the connection again and again, until it is established or gone.
void Peer::_send_receiving(int club, uint32_t connection_id, const Cookie& cookie) {
  _act([&](DeferredActions& actions) {
    const Connection* connection = _find_download(club, connection_id);
    if (!connection || connection->established) return;
    _schedule(kProposalPeriod, &Peer::_send_receiving, club, connection_id, cookie);
    actions.add(&Peer::_propose, this, *connection, cookie);
  });
}

void Peer::_propose(const Connection& connection, const Cookie& cookie) {
  ClubRequest request = club_request(connection.club);
  _act([&](DeferredActions& actions) {
    actions.add(&Dispatcher::send_receiving, dispatcher_, connection.address,
                club_member_[connection.club], connection.connection_id, public_endpoint_, cookie,
                _swarm_check(), std::move(request));
  });
}

ClubRequest Peer::club_request(int club) {
  std::unique_lock lock(mutex_);
  if (stopped_ || !joined_) return {};
  const auto pacer = club_member_[club] ? pacer_ : nullptr;
  const auto smoother = smoother_;
  lock.unlock();
  return pacer ? pacer->club_request(club) : smoother->club_request(club);
}

void Peer::on_request_receiving(const Endpoint& from, int club, const Endpoint& public_endpoint,
                                WireTime time, const Cookie& cookie, const Cookie& their_cookie) {
  _act([&](DeferredActions& actions) {
    if (cookie != make_cookie(from) || !club_member_[club] || is_source_) return;
    if (public_endpoint == public_endpoint_) return;
    _note_public_endpoint(from, public_endpoint);
    const auto& downloads = downloads_[club];
    if (public_endpoints(downloads).contains(public_endpoint)) return;

    // As with downloaders, one address has one place, whatever it claims to be: a newer offer
    // replaces its older one, which leaves the others alone.
    std::optional<Connection> evicted;
    const auto same_address = std::ranges::find_if(
        downloads, [&](const auto& download) { return download.second.address == from; });
    if (same_address != downloads.end()) {
      evicted = same_address->second;
    } else if (downloads.size() >= kMaxInClubDownloads) {
      evicted = random_element(downloads).second;
    }
    const Microseconds now = scheduler_->time();
    const Connection& connection =
        _add_download(club, from, public_endpoint, now - unwrap_sequence(time, now));
    actions.add(&Peer::_propose, this, connection, their_cookie);
    if (evicted) _end_download(*evicted, actions);
  });
}

void Peer::on_receiving(const Endpoint& from, bool in_club, uint32_t connection_id,
                        const Endpoint& public_endpoint, const Cookie& cookie,
                        const SwarmCheck& swarm_check, const ClubRequest& request) {
  _act([&](DeferredActions& actions) {
    if (cookie != make_cookie(from)) return;
    _note_public_endpoint(from, public_endpoint);
    const int club = club_of(request.packets.base);
    if (const auto reason = _refusal(club, public_endpoint, swarm_check)) {
      actions.add(&Dispatcher::send_not_uploading, dispatcher_, from, club, connection_id, *reason);
      return;
    }
    // Refused as one replaced is: that endpoint has its connection here already.
    if (_is_held_elsewhere(club, public_endpoint, from)) {
      actions.add(&Dispatcher::send_not_uploading, dispatcher_, from, club, connection_id,
                  NotUploadingReason::kReplaced);
      return;
    }
    const Partner partner{from, public_endpoint, in_club, scheduler_->time()};
    if (!partners_[club].try_emplace(connection_id, partner).second) return;
    pending_requests_[club].erase(public_endpoint);
    actions.add(&Pacer::add_destination, pacer_, from, connection_id, in_club, request);
    _make_room_for(club, connection_id, actions);
  });
}

std::optional<NotUploadingReason> Peer::_refusal(int club, const Endpoint& public_endpoint,
                                                 const SwarmCheck& swarm_check) const {
  if (!club_member_[club]) return NotUploadingReason::kNotInClub;
  if (public_endpoint == public_endpoint_) return NotUploadingReason::kOwnEndpoint;
  if (swarm_check != _swarm_check()) return NotUploadingReason::kWrongSwarm;
  return std::nullopt;
}

// A partner that still acknowledges from its address keeps its place against a claim to its public
// endpoint from another address, where anyone who has pinged this peer may stand. Partners
// acknowledge every kAckPeriod. One that its translator has moved falls silent at the old address
// and comes back from the new one a receive timeout and a search later. Once it has missed four
// acknowledgements in a row, half the silence that ends a partner anyway, its old place is taken
// to be gone; after two, if another port of its address has named the connection since.
bool Peer::_is_held_elsewhere(int club, const Endpoint& public_endpoint,
                              const Endpoint& address) const {
  constexpr Microseconds kSilenceBeforeReplacing = kAckTimeout / 2;
  const Microseconds now = scheduler_->time();
  return std::ranges::any_of(partners_[club], [&](const auto& entry) {
    const Partner& partner = entry.second;
    return partner.public_endpoint == public_endpoint && partner.address != address &&
           partner.last_ack_time + kSilenceBeforeReplacing >= now && !_has_moved(partner, now);
  });
}

// A downloader has one connection in a club. It is known by its address as well as by the public
// endpoint it claims, or one address could draw any number of copies of the stream. A connection
// that it replaces stays in the table until the queued end runs, but no longer counts.
void Peer::_make_room_for(int club, uint32_t connection_id, DeferredActions& actions) {
  const Partner& newcomer = partners_[club].at(connection_id);
  std::vector<uint32_t> other_members;
  for (const auto& [id, partner] : partners_[club]) {
    if (id == connection_id) continue;
    if (partner.address == newcomer.address ||
        partner.public_endpoint == newcomer.public_endpoint) {
      _end_upload(club, id, NotUploadingReason::kReplaced, actions);
    } else if (partner.in_club) {
      other_members.push_back(id);
    }
  }
  if (other_members.size() + (newcomer.in_club ? 1 : 0) > kMaxInClubPartners) {
    _end_upload(club, random_element(other_members), NotUploadingReason::kTooManyPartners, actions);
  }
}

void Peer::on_not_receiving(const Endpoint& from, int club, uint32_t connection_id) {
  _act([&](DeferredActions& actions) {
    if (!club_member_[club]) return;
    if (_find_partner(club, connection_id, from)) {
      partners_[club].erase(connection_id);
      actions.add(&Pacer::remove_destination, pacer_, club, connection_id);
    } else {
      _note_moved_partner(club, connection_id, from);
    }
    actions.add(&Peer::_find_peers, this, club);
  });
}

// Anyone on a downloader's address may send from another port of it whatever it sends, its
// connection's id too, so a word from there is no proof that the downloader has moved. A translator
// that moves it leaves its old endpoint silent, though, while one that merely shares its address
// cannot silence it. The word is noted, and the move is taken to be real once the old endpoint has
// said nothing since and has missed two acknowledgements in a row. Says whether it was noted.
bool Peer::_note_moved_partner(int club, uint32_t connection_id, const Endpoint& from) {
  const auto found = partners_[club].find(connection_id);
  if (found == partners_[club].end()) return false;
  Partner& partner = found->second;
  if (partner.address.address() != from.address() || partner.address.port() == from.port()) {
    return false;
  }
  partner.last_heard_elsewhere = scheduler_->time();
  return true;
}

bool Peer::_has_moved(const Partner& partner, Microseconds now) {
  constexpr Microseconds kSilenceBeforeMoving = 2 * kAckPeriod;
  return partner.last_heard_elsewhere > partner.last_ack_time &&
         partner.last_ack_time + kSilenceBeforeMoving < now;
}

void Peer::on_not_uploading(const Endpoint& from, int club, uint32_t connection_id,
                            NotUploadingReason reason) {
  _act([&](DeferredActions& actions) {
    log_debug("%d got not uploading for club %d, connection %u from %d (reason = %u)",
              public_endpoint_, club, connection_id, from, static_cast<unsigned>(reason));
    if (_find_download(club, connection_id, from)) {
      downloads_[club].erase(connection_id);
      out_of_club_[club].reset();
      // It may still know of others.
      auto& recent =
          is_private_address(from.address()) ? recent_private_peers_ : recent_public_peers_;
      recent.push_back({scheduler_->time(), from});
    }
    actions.add(&Peer::_find_peers, this, club);
  });
}

// Tells the other side, then goes on as if the other side had ended it.
void Peer::_end_download(const Connection& connection, DeferredActions& actions) {
  actions.add(&Dispatcher::send_not_receiving, dispatcher_, connection.address, connection.club,
              connection.connection_id);
  actions.add(&Peer::on_not_uploading, this, connection.address, connection.club,
              connection.connection_id, NotUploadingReason::kDroppedByDownloader);
}

// Likewise.
void Peer::_end_upload(int club, uint32_t connection_id, NotUploadingReason reason,
                       DeferredActions& actions) {
  const Endpoint& address = partners_[club].at(connection_id).address;
  actions.add(&Dispatcher::send_not_uploading, dispatcher_, address, club, connection_id, reason);
  actions.add(&Peer::on_not_receiving, this, address, club, connection_id);
}

void Peer::_check_connections() {
  _act([&](DeferredActions& actions) {
    _schedule(kConnectionCheckPeriod, &Peer::_check_connections);
    const Microseconds now = scheduler_->time();
    for (int club = 0; club < kClubCount; ++club) {
      _for_each_download(club, [&](const Connection& download) {
        const Microseconds timeout = download.established ? kEstablishedTimeout : kProposedTimeout;
        if (download.last_receive + timeout >= now) return;
        log_debug("%d sending not receiving to %d (last receive time = %u, kill all = %d)",
                  public_endpoint_, download.address, download.last_receive, false);
        _end_download(download, actions);
      });
      for (const auto& [id, partner] : partners_[club]) {
        if (_has_moved(partner, now)) {
          log_debug(
              "%d forgets partner %d, which now speaks from another port (club = %d, "
              "connection id = %u)",
              public_endpoint_, partner.address, club, id);
        } else if (partner.last_ack_time + kAckTimeout >= now) {
          continue;
        }
        _end_upload(club, id, NotUploadingReason::kAckTimeout, actions);
      }
    }
    _note_proven();
  });
}

Peer::Connection* Peer::_find_download(int club, uint32_t connection_id) {
  auto& outside = out_of_club_[club];
  if (outside && outside->connection_id == connection_id) return &*outside;
  const auto found = downloads_[club].find(connection_id);
  return found == downloads_[club].end() ? nullptr : &found->second;
}

Peer::Connection* Peer::_find_download(int club, uint32_t connection_id, const Endpoint& sender) {
  Connection* connection = _find_download(club, connection_id);
  return connection && connection->address == sender ? connection : nullptr;
}

Peer::Partner* Peer::_find_partner(int club, uint32_t connection_id, const Endpoint& sender) {
  const auto found = partners_[club].find(connection_id);
  if (found == partners_[club].end() || found->second.address != sender) return nullptr;
  return &found->second;
}

}  // namespace kelo
