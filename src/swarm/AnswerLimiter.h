#pragma once

#include <optional>
#include <unordered_map>

#include "base/Scheduler.h"
#include "net/Endpoint.h"

namespace kelo {

// Decides which answers go to addresses that have not shown they are where they claim to be.
//
// Invariant: over any span of time T, the answers it allows of one kind to one address number at
// most burst(kind) + T / kPeriod, and it tracks at most kMaxTracked (address, kind) pairs.
//
// A datagram's source address can be forged, so a request that draws a larger answer, or several,
// would let a stranger aim this peer's upload at a victim. Each (address, kind) has a token bucket:
// a burst of answers at once, then one each kPeriod. What is refused is dropped: an honest asker
// asks again, and a queue would only spread a flood over time. An entry whose bucket has filled
// again says no more than a missing one, so it is forgotten when room is needed. If a stranger
// keeps more than kMaxTracked buckets from filling, new addresses get no answer until some fill
// again: a flood may delay strangers' answers, but never raises what reaches anyone.
//
// Not thread-safe: its owner's lock guards it. Time is the owner's scheduler time.
class AnswerLimiter {
 public:
  // What an answer answers. Requests of different kinds have separate buckets.
  enum class Kind : uint8_t {
    kPing,
    kRelay,  // The pong that a relayed ping draws, towards the one that asked for the relay.
    kRequestPeers,
    kRequestAllPeers,
    kRequestRelays,  // Each relay sent on the asker's behalf takes a token of its bucket.
    kStrayMessage,   // A connection's message that no connection of that address takes.
  };

  // A joining peer searches all six clubs at once, so it may ask anyone six times in a moment.
  static constexpr int kBurst = 8;
  // An informant relays a search of every club to each of its partners: a few dozen at most.
  static constexpr int kRelayBurst = 32;
  static constexpr Microseconds kPeriod = 1s;
  static constexpr size_t kMaxTracked = 4096;
  // While the table is full, it looks for buckets that have filled at most this often.
  static constexpr Microseconds kSweepPeriod = 100ms;

  // Takes a token if one is left, and says whether it did.
  bool allow(const Address& to, Kind kind, Microseconds now);

  size_t tracked() const { return buckets_.size(); }
  static constexpr int burst(Kind kind) {
    return kind == Kind::kRequestRelays ? kRelayBurst : kBurst;
  }

 private:
  struct Key {
    Address address;
    Kind kind;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };

  bool _make_room(Microseconds now);

  // A bucket is kept as the time at which it is full again: each answer moves that kPeriod later,
  // and one is allowed while it lies less than a burst's worth of periods ahead.
  std::unordered_map<Key, Microseconds, KeyHash> buckets_;
  std::optional<Microseconds> last_sweep_;
};

}  // namespace kelo
