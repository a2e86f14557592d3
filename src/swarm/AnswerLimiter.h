#pragma once

#include <list>
#include <unordered_map>

#include "base/Scheduler.h"
#include "net/Endpoint.h"

namespace kelo {

// Decides which answers go to addresses that have not shown they are where they claim to be.
//
// Invariant: it tracks at most kMaxTracked (address, kind) pairs, and over any span of time T in
// which fewer than kMaxTracked other pairs were asked for, the answers it allows of one kind to one
// address number at most burst(kind) + T / kPeriod.
//
// A datagram's source address can be forged, so a request that draws a larger answer, or several,
// would let a stranger aim this peer's upload at a victim. Each (address, kind) has a token bucket:
// a burst of answers at once, then one each kPeriod. What is refused is dropped: an honest asker
// asks again, and a queue would only spread a flood over time. An entry whose bucket has filled
// A full table forgets the pair asked for longest ago, so a newcomer is always heard: a stranger
// who forges many addresses cannot silence this peer towards honest ones, and an address that it
// floods stays tracked. To win an address a fresh burst, a stranger has to ask for kMaxTracked
// other pairs first, which costs it far more than the burst brings.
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

  // A bucket is kept as the time at which it is full again: each answer moves that kPeriod later,
  // and one is allowed while it lies less than a burst's worth of periods ahead.
  struct Bucket {
    Key key;
    Microseconds full_at;
  };
  using Buckets = std::list<Bucket>;

  Buckets by_recency_;  // The pair asked for last comes first.
  std::unordered_map<Key, Buckets::iterator, KeyHash> buckets_;
};

}  // namespace kelo
