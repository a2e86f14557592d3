#include "swarm/Peer.h"
#include "base/Random.h"
#include "logging/Log.h"

namespace kelo {
namespace {

constexpr Microseconds kUpkeepPeriod = 1s;

// Each wait for the tracker's answer is longer than the last, by a random factor below this.
constexpr Microseconds kFirstJoinRetry = 1s;
constexpr double kMaxJoinBackoff = 2;

// A peer without partners asks for a new list once the last one is older than this.
constexpr Microseconds kRejoinDelay = 2s;

// For this long after leaving, a peer still turns away those who have not heard.
constexpr Microseconds kLinger = 2s;

constexpr Microseconds kSourceRetention = 5s;
constexpr Microseconds kViewerRetention = 25s;

// Health falls from kFullHealth to 0 as the play delay grows to kHopelessDelay.
constexpr int64_t kFullHealth = 100;
constexpr std::chrono::seconds kHopelessDelay = 25s;

constexpr uint32_t kNewCycle = 0;

// An honest tracker lists a handful of peers, and each listed one is asked for all it knows.
constexpr size_t kMaxListedPeersAsked = 32;

}  // namespace

void Peer::_tracker_upkeep() {
  _act([&](DeferredActions& actions) {
    const Microseconds now = scheduler_->time();
    if (joined_ && now - last_tracker_send_ > still_here_interval_) {
      last_tracker_send_ = now;
      actions.add(&Dispatcher::send_still_here, dispatcher_, tracker_, swarm_health(), _swarm_id());
    }
    const bool list_is_stale = last_join_response_ && now - *last_join_response_ > kRejoinDelay;
    if (join_cycle_ == 0 || (list_is_stale && !_has_partners())) {
      actions.add(&Peer::_join_swarm, this, kNewCycle);
    }
    _schedule(kUpkeepPeriod, &Peer::_tracker_upkeep);
  });
}

// A cycle repeats join_swarm until the tracker answers or a newer cycle begins.
void Peer::_join_swarm(uint32_t cycle) {
  _act([&](DeferredActions& actions) {
    if (cycle == kNewCycle) {
      ++join_cycle_;
      join_retry_interval_ = kFirstJoinRetry;
      last_join_response_.reset();
    } else if (cycle != join_cycle_ || last_join_response_) {
      return;
    }
    log_debug("%p attempting to join swarm", this);
    swarm_size_ = 0;
    tracker_health_ = 0;
    last_tracker_send_ = scheduler_->time();
    join_retry_interval_ = std::chrono::duration_cast<Microseconds>(
        join_retry_interval_ * random_uniform(1.0, kMaxJoinBackoff));
    _schedule(join_retry_interval_, &Peer::_join_swarm, join_cycle_);
    actions.add(&Dispatcher::send_join_swarm, dispatcher_, tracker_, _swarm_id());
  });
}

void Peer::on_join_swarm_response(const Endpoint& from, const Endpoint& public_endpoint,
                                  const SwarmStatus& status, int club, const Endpoints& peers) {
  _act([&](DeferredActions& actions) {
    // Anyone may send in the tracker's name, which every play URL gives: only the answer to a
    // join_swarm that is still unanswered is taken, so that one cannot aim this peer at others.
    if (!_is_tracker(from) || last_join_response_) return;
    last_join_response_ = scheduler_->time();
    if (!joined_) {
      _note_status(status);
      _become_member(public_endpoint, club, actions);
    }

    bool short_of_partners = false;
    for (int each = 0; each < kClubCount; ++each) short_of_partners |= _is_short_of_partners(each);
    if (!short_of_partners) return;
    // Queued after the searches that a first join starts, which are to take the answers.
    EndpointSet listed(peers.begin(), peers.end());
    if (listed.size() > kMaxListedPeersAsked) {
      const Endpoints sample = random_sample(listed, kMaxListedPeersAsked);
      listed = EndpointSet(sample.begin(), sample.end());
    }
    for (const Endpoint& peer : listed) {
      log_debug("%d requesting all peers from %d", public_endpoint_, peer);
      actions.add(&Peer::_ask_for_all_peers, this, peer);
    }
  });
}

void Peer::_become_member(const Endpoint& public_endpoint, int club, DeferredActions& actions) {
  log_info("%p joined swarm in club %d with peer id %d", this, club, public_endpoint);
  joined_ = true;
  joined_time_ = scheduler_->time();
  public_endpoint_ = public_endpoint;
  club_member_.fill(is_source_);
  club_member_[club] = true;

  pacer_ = std::make_shared<Pacer>(shared_from_this(), scheduler_,
                                   is_source_ ? kSourceRetention : kViewerRetention);
  if (is_source_) {
    actions.add(&Pacer::reset, pacer_, epoch_);
    _schedule(kPumpPeriod, &Peer::_pump);
  } else {
    smoother_ = std::make_shared<Smoother>(0, shared_from_this(), scheduler_);
  }

  // Random phases keep peers that join together from acting in step.
  _schedule(0us, &Peer::_announce_local);
  _schedule(random_uniform(0us, kKeepUpPeriod), &Peer::_send_keep_ups);
  _schedule(random_uniform(0us, kAckPeriod), &Peer::_send_acks);
  _schedule(random_uniform(0us, kConnectionCheckPeriod), &Peer::_check_connections);
  for (int each = 0; each < kClubCount; ++each) actions.add(&Peer::_find_peers, this, each);
}

void Peer::on_still_here_response(const Endpoint& from, const SwarmStatus& status) {
  _act([&](DeferredActions& /*actions*/) {
    if (_is_tracker(from)) _note_status(status);
  });
}

void Peer::on_foad(const Endpoint& from) {
  _act([&](DeferredActions& actions) {
    if (_is_tracker(from) && !is_source_) actions.add(&Peer::_leave_swarm, this, true);
  });
}

void Peer::session_aborted() { _leave_swarm(true); }

void Peer::_leave_swarm(bool peer_abort) {
  _act([&](DeferredActions& actions) {
    log_info("%d leaving swarm (peer abort = %d)", public_endpoint_, peer_abort);
    stopped_ = true;
    forced_leave_ = peer_abort;
    swarm_size_ = 0;
    tracker_health_ = 0;

    if (peer_abort) actions.add(&PeerDelegate::left_swarm, delegate_);
    if (smoother_) actions.add(&Smoother::stop, smoother_);
    actions.add(&Dispatcher::send_leave_swarm, dispatcher_, tracker_, _swarm_id(), peer_abort);
    for (int club = 0; club < kClubCount; ++club) _say_goodbye(club, actions);
    if (pacer_) actions.add(&Pacer::stop, pacer_);
    _schedule(kLinger, &Peer::stop);
  });
}

void Peer::_say_goodbye(int club, DeferredActions& actions) {
  _for_each_download(club, [&](const Connection& download) {
    actions.add(&Dispatcher::send_not_receiving, dispatcher_, download.address, club,
                download.connection_id);
  });
  for (const auto& [id, partner] : partners_[club]) {
    actions.add(&Dispatcher::send_not_uploading, dispatcher_, partner.address, club, id,
                NotUploadingReason::kStopped);
    actions.add(&Pacer::remove_destination, pacer_, club, id);
  }
  out_of_club_[club].reset();
  downloads_[club].clear();
  partners_[club].clear();
}

// Until this peer is initialised it has asked nothing: an answer is for the port's previous stream.
bool Peer::_is_tracker(const Endpoint& sender) const { return verifier_ && sender == tracker_; }

bool Peer::_has_partners() const {
  if (is_source_) {
    return std::ranges::any_of(partners_, [](const auto& club) { return !club.empty(); });
  }
  return std::ranges::any_of(out_of_club_, [](const auto& club) { return club.has_value(); });
}

uint32_t Peer::swarm_health() const {
  if (!joined_ || stopped_) return 0;
  const int64_t seconds_to_spare = (kHopelessDelay - play_delay_) / 1s;
  return std::clamp<int64_t>(seconds_to_spare * kFullHealth / kHopelessDelay.count(), 0,
                             kFullHealth);
}

void Peer::_note_status(const SwarmStatus& status) {
  still_here_interval_ = random_uniform(status.lower_bound, status.upper_bound);
  swarm_size_ = status.size;
  tracker_health_ = status.health;
}

}  // namespace kelo
