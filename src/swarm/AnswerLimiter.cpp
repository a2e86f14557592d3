/*
 * Keeps token buckets as single times, so nothing has to refill them: a bucket recovers as the
 * clock passes its full_at. allow asks one bucket for a partner and two for a stranger, where the
 * second widens with the ports that note_proven has recorded for the address.
 */
#include "swarm/AnswerLimiter.h"

namespace kelo {

size_t AnswerLimiter::KeyHash::operator()(const Key& key) const {
  return hash_combine(hash_endpoint(key.endpoint), static_cast<uint32_t>(key.kind));
}

Microseconds& AnswerLimiter::Buckets::full_at(const Key& key, Microseconds now) {
  auto found = index_.find(key);
  if (found != index_.end()) {
    // Splicing leaves list iterators valid, so the index needs no update.
    by_recency_.splice(by_recency_.begin(), by_recency_, found->second);
  } else {
    if (index_.size() == kMaxTracked) {
      index_.erase(by_recency_.back().key);
      by_recency_.pop_back();
    }
    by_recency_.push_front({key, now});
    found = index_.emplace(key, by_recency_.begin()).first;
  }
  Microseconds& full_at = found->second->full_at;
  // Idle time earns no more than a full bucket.
  full_at = std::max(full_at, now);
  return full_at;
}

bool AnswerLimiter::allow(const Endpoint& to, Kind kind, Standing standing, Microseconds now) {
  const Share own = share(kind, standing);
  if (standing == Standing::kPartner) {
    Microseconds& full_at = partners_.full_at({to, kind}, now);
    // A partner's ping has a burst of 32 and a period of 250 ms, so it passes while full_at is at
    // most 7.75 s ahead: 32 at once, and the 33rd is refused.
    if (!_has_token(full_at, own, now)) return false;
    full_at += own.period;
    return true;
  }
  // The tables are apart, so that neither lookup can forget the other's bucket.
  Microseconds& endpoint_full_at = strangers_.full_at({to, kind}, now);
  Microseconds& address_full_at = addresses_.full_at({Endpoint(to.address(), 0), kind}, now);
  const Share shared = address_share(kind, proven_at(to.address(), now));
  // Both are tested before either is charged, so a refusal costs no token.
  if (!_has_token(endpoint_full_at, own, now) || !_has_token(address_full_at, shared, now)) {
    return false;
  }
  endpoint_full_at += own.period;
  address_full_at += shared.period;
  return true;
}

void AnswerLimiter::note_proven(const Endpoint& endpoint, Microseconds now) {
  const auto expired = [now](const auto& port) { return port.second + kProvenMemory < now; };
  if (!proven_.contains(Endpoint(endpoint.address(), 0)) && proven_.size() >= kMaxTracked) {
    for (auto& [address, ports] : proven_) std::erase_if(ports, expired);
    std::erase_if(proven_, [](const auto& entry) { return entry.second.empty(); });
    // With the table full of recent addresses, a new one goes unrecorded and keeps the narrowest
    // bucket.
    if (proven_.size() >= kMaxTracked) return;
  }
  auto& ports = proven_[Endpoint(endpoint.address(), 0)];
  if (!ports.contains(endpoint.port()) && ports.size() >= kMaxEndpointsPerAddress) {
    std::erase_if(ports, expired);
    if (ports.size() >= kMaxEndpointsPerAddress) {
      ports.erase(
          std::ranges::min_element(ports, {}, &std::pair<const uint16_t, Microseconds>::second));
    }
  }
  ports[endpoint.port()] = now;
}

size_t AnswerLimiter::proven_at(const Address& address, Microseconds now) const {
  const auto found = proven_.find(Endpoint(address, 0));
  if (found == proven_.end()) return 0;
  // Expired ports are swept out only when a table is full, so they must be skipped here.
  return std::ranges::count_if(
      found->second, [now](const auto& port) { return port.second + kProvenMemory >= now; });
}

}  // namespace kelo
