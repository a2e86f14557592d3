#include "swarm/AnswerLimiter.h"

namespace kelo {

size_t AnswerLimiter::KeyHash::operator()(const Key& key) const {
  return hash_combine(hash_endpoint(Endpoint(key.address, 0)), static_cast<uint32_t>(key.kind));
}

bool AnswerLimiter::allow(const Address& to, Kind kind, Microseconds now) {
  const Key key{to, kind};
  auto found = buckets_.find(key);
  if (found != buckets_.end()) {
    by_recency_.splice(by_recency_.begin(), by_recency_, found->second);
  } else {
    if (buckets_.size() == kMaxTracked) {
      buckets_.erase(by_recency_.back().key);
      by_recency_.pop_back();
    }
    by_recency_.push_front({key, now});
    found = buckets_.emplace(key, by_recency_.begin()).first;
  }
  Microseconds& full_at = found->second->full_at;
  full_at = std::max(full_at, now);
  if (full_at - now > (burst(kind) - 1) * kPeriod) return false;
  full_at += kPeriod;
  return true;
}

}  // namespace kelo
