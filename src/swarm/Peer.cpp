/*
 * Sets up a peer as viewer or source, shuts it down, and answers questions about its state. Both
 * initializers set the verifier, from which the key and swarm id are read, then queue the tracker
 * upkeep. The public getters lock mutex_ themselves, and stop() empties the shared pointers under
 * that same lock, so time() has to allow for a missing scheduler.
 */
#include "swarm/Peer.h"

#include "logging/Log.h"

namespace kelo {
namespace {

// A later run of a broadcast must have the larger epoch, whichever machine it comes from and
// however quickly it follows the previous one.
uint32_t next_epoch() {
  static std::mutex mutex;
  static uint32_t last = 0;
  // The clock is read before the lock, so a thread may arrive with an older second than last. It
  // still gets last + 1: with last at 100, a reading of 99 or 100 yields 101.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::lock_guard lock(mutex);
  last = std::max(last + 1, static_cast<uint32_t>(now.time_since_epoch().count()));
  return last;
}

}  // namespace

// The scheduler must not be null, as it is asked for the time right here.
Peer::Peer(std::shared_ptr<Dispatcher> dispatcher, std::shared_ptr<Scheduler> scheduler,
           std::shared_ptr<PeerDelegate> delegate, Endpoint tracker, bool local_discovery)
    : scheduler_(std::move(scheduler)),
      delegate_(std::move(delegate)),
      dispatcher_(std::move(dispatcher)),
      tracker_(std::move(tracker)),
      local_discovery_(local_discovery),
      last_pump_time_(scheduler_->time()) {}

void Peer::initialize_as_viewer(const BatchSign::VerifyKey& key) {
  _act([&](DeferredActions& actions) {
    verifier_.emplace(key);
    log_info("peer %p initialized as viewer (public key = %X, swarm = %X, tracker = %d)", this, key,
             _swarm_id(), tracker_);
    actions.add(&Peer::_tracker_upkeep, this);
  });
}

void Peer::initialize_as_source(const BatchSign::SignKey& key) {
  _act([&](DeferredActions& actions) {
    is_source_ = true;
    epoch_ = next_epoch();
    signer_ = std::make_shared<BatchSigner>(key, epoch_);
    // A source needs a verifier too, since _swarm_id() and verify_key() read from it and would
    // otherwise return empty values.
    verifier_.emplace(key.verify_key());
    log_info("peer %p initialized as source (public key = %X, swarm = %X, tracker = %d)", this,
             key.verify_key(), _swarm_id(), tracker_);
    actions.add(&Peer::_tracker_upkeep, this);
  });
}

void Peer::stop() {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  shut_down_ = true;
  const auto scheduler = std::move(scheduler_);
  const auto delegate = std::move(delegate_);
  const auto dispatcher = std::move(dispatcher_);
  const auto smoother = std::move(smoother_);
  const auto pacer = std::move(pacer_);
  // Stopped without the lock, so that a call back into this peer can still take mutex_. A second
  // stop() finds null pointers and skips both.
  lock.unlock();
  if (smoother) smoother->stop();
  if (pacer) pacer->stop();
}

Microseconds Peer::time() const {
  std::lock_guard lock(mutex_);
  return scheduler_ ? scheduler_->time() : 0us;
}

Microseconds Peer::time_in_swarm() const {
  // If stop() falls between these calls, time() gives 0 and the difference turns negative, hence
  // the floor.
  return joined() ? std::max(time() - joined_time(), 0us) : 0us;
}

BatchSign::VerifyKey Peer::verify_key() const {
  std::lock_guard lock(mutex_);
  return verifier_ ? verifier_->key() : BatchSign::VerifyKey{};
}

SwarmId Peer::swarm_id() const {
  std::lock_guard lock(mutex_);
  return _swarm_id();
}

uint32_t Peer::download_peer_count() const {
  std::lock_guard lock(mutex_);
  // A set, so an uploader that serves two clubs from one public endpoint counts once.
  EndpointSet uploaders;
  for (int club = 0; club < kClubCount; ++club) {
    for (const auto& [id, download] : downloads_[club]) uploaders.insert(download.public_endpoint);
    if (const auto& download = out_of_club_[club]) uploaders.insert(download->public_endpoint);
  }
  return uploaders.size();
}

// Takes no lock, because swarm_id() calls it with mutex_ already held.
SwarmId Peer::_swarm_id() const { return verifier_ ? verifier_->swarm_id() : SwarmId{}; }

size_t Peer::in_club_partner_count(int club, bool include_pending) const {
  const size_t partners = std::ranges::count_if(
      partners_[club], [](const auto& partner) { return partner.second.in_club; });
  // One partner in the club and two pending requests make 3, which keeps a search from asking for
  // more than is wanted.
  return partners + (include_pending ? pending_requests_[club].size() : 0);
}

bool Peer::_is_short_of_partners(int club) const {
  // Outside the club a single download is enough.
  if (!club_member_[club]) return !out_of_club_[club];
  return in_club_partner_count(club, true) < kWantedInClub ||
         (!is_source_ && downloads_[club].size() < kWantedInClub);
}

// A peer out on the internet has reached us from the very endpoint that the tracker knows it by.
void Peer::_note_public_endpoint(const Endpoint& from, const Endpoint& claimed) {
  if (from == claimed && !is_private_address(from.address())) nat_connectable_ = true;
}

}  // namespace kelo
