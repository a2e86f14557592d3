#include "swarm/AnswerLimiter.h"

namespace kelo {

size_t AnswerLimiter::KeyHash::operator()(const Key& key) const {
  return hash_combine(hash_endpoint(Endpoint(key.address, 0)), static_cast<uint32_t>(key.kind));
}

bool AnswerLimiter::allow(const Address& to, Kind kind, Microseconds now) {
  const Key key{to, kind};
  auto bucket = buckets_.find(key);
  if (bucket == buckets_.end()) {
    if (buckets_.size() >= kMaxTracked && !_make_room(now)) return false;
    bucket = buckets_.emplace(key, now).first;
  }
  Microseconds& full_at = bucket->second;
  full_at = std::max(full_at, now);
  if (full_at - now > (burst(kind) - 1) * kPeriod) return false;
  full_at += kPeriod;
  return true;
}

bool AnswerLimiter::_make_room(Microseconds now) {
  if (last_sweep_ && now - *last_sweep_ < kSweepPeriod) return false;
  last_sweep_ = now;
  std::erase_if(buckets_, [&](const auto& bucket) { return bucket.second <= now; });
  return buckets_.size() < kMaxTracked;
}

}  // namespace kelo
