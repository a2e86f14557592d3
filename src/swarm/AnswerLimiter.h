#pragma once

#include <algorithm>
#include <list>
#include <unordered_map>

#include "base/Scheduler.h"
#include "net/Endpoint.h"

namespace kelo {

// Decides how many answers go to an endpoint, by what it has shown of itself.
//
// Invariant: each of its three tables tracks at most kMaxTracked (endpoint or address, kind) pairs,
// and over any span of time T in which fewer than kMaxTracked other pairs of a table were asked
// for, the answers it allows of one kind number at most burst + T / period: by share() for one
// endpoint of a standing, and by address_share() for all the strangers of one address together,
// which grows by one endpoint's share for each endpoint proven there lately, up to the shares of
// kMaxEndpointsPerAddress endpoints.
//
// A datagram's source address can be forged, so a request that draws a larger answer, or several,
// would let a stranger aim this peer's upload at a victim. Each pair has a token bucket: a burst of
// answers at once, then one each period. What is refused is dropped: an honest asker asks again,
// and a queue would only spread a flood over time. A stranger's endpoint has a bucket of its own,
// since the viewers behind one address translator share its address and must not wait on each
// other; all the strangers' endpoints of an address share a wider bucket too, so that a forger who
// varies the port gains no more than that. A partner has shown it receives at its endpoint, but a
// forger can stand there too: it has a bucket of its own, larger than a stranger's, since a
// partner asks more often but has no honest use for more than a few answers a second.
//
// An address's bucket is as wide as the crowd that has shown itself there: a translator that gives
// all its viewers new ports at once has them all ask again as strangers. So each endpoint that has
// proven itself at an address in the last kProvenMemory widens that address's bucket by one
// endpoint's share. Only an answer's round trip proves an endpoint, so a forger who names an
// address where nobody has proven anything gets the narrowest bucket, and one who names a crowd's
// address can draw towards it no more than that crowd may.
//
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
    kHeader,         // A signed header, to "prove it" or to a packet of an older run.
  };

  // Whom an answer goes to.
  enum class Standing : uint8_t {
    kStranger,  // Anyone may stand at its address.
    kPartner,   // At the endpoint of one of our connections, where it has shown it receives.
  };

  struct Share {
    int burst;
    Microseconds period;
  };

  // A joining peer searches all six clubs at once, so it may ask anyone six times in a moment.
  static constexpr int kBurst = 8;
  // An informant relays a search of every club to each of its partners: a few dozen at most.
  static constexpr int kRelayBurst = 32;
  static constexpr Microseconds kPeriod = 1s;
  // The viewers of one stream behind one translator, in a household, an office or behind a
  // carrier's translator, whose searches all come from its address: all at once when they join
  // together, or when the translator moves them all to new ports. An address's bucket holds the
  // bursts of kEndpointsPerAddress endpoints, and one more for each endpoint proven there in the
  // last kProvenMemory, up to kMaxEndpointsPerAddress in all: a crowd's members that have not yet
  // proven themselves ask as often as the others. It refills at a quarter of an answer a second for
  // each of those endpoints, so that an emptied one is full again in 32 s, or 128 s for relays.
  static constexpr int kEndpointsPerAddress = 16;
  static constexpr int kMaxEndpointsPerAddress = 256;
  static constexpr Microseconds kAddressPeriod = kPeriod / 4;  // With kEndpointsPerAddress.
  static constexpr Microseconds kProvenMemory = 2min;
  // A partner searches through us more than a stranger does, as its own partners come and go.
  static constexpr int kPartnerShares = 4;
  static constexpr size_t kMaxTracked = 4096;

  // Towards a stranger, an answer and whatever it has us send others on its behalf take at most
  // kAmplification times the bytes of the request on the wire, as whole IP datagrams: an honest
  // asker needs no more, and a forger gains little.
  static constexpr size_t kAmplification = 3;
  static constexpr size_t kDatagramOverhead = 28;  // IPv4 and UDP headers.
  static constexpr size_t on_the_wire(size_t message_size) {
    return message_size + kDatagramOverhead;
  }
  static constexpr size_t room(size_t request_size) {
    return kAmplification * on_the_wire(request_size);
  }

  // Takes a token if one is left in each bucket that counts, and says whether it did.
  bool allow(const Endpoint& to, Kind kind, Standing standing, Microseconds now);

  // The endpoint is a partner's, or an established download's, at this moment.
  void note_proven(const Endpoint& endpoint, Microseconds now);
  // The endpoints of the address proven within kProvenMemory before `now`.
  size_t proven_at(const Address& address, Microseconds now) const;

  size_t tracked() const { return strangers_.size() + partners_.size(); }

  // What one endpoint of that standing is answered.
  static constexpr Share share(Kind kind, Standing standing) {
    const int shares = standing == Standing::kPartner ? kPartnerShares : 1;
    return {burst(kind) * shares, kPeriod / shares};
  }
  // What all the strangers of one address are answered together, where `proven` endpoints have
  // proven themselves lately: the shares of kEndpointsPerAddress endpoints, and one more for each.
  static constexpr Share address_share(Kind kind, size_t proven = 0) {
    const int endpoints =
        static_cast<int>(std::min<size_t>(kEndpointsPerAddress + proven, kMaxEndpointsPerAddress));
    return {burst(kind) * endpoints, kAddressPeriod * kEndpointsPerAddress / endpoints};
  }
  static constexpr int burst(Kind kind) {
    return kind == Kind::kRequestRelays ? kRelayBurst : kBurst;
  }

 private:
  struct Key {
    Endpoint endpoint;  // Port 0 for an address.
    Kind kind;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };

  // Token buckets, of which it keeps the kMaxTracked asked for last. A bucket is kept as the time
  // at which it is full again: each answer moves that a period later, and one is allowed while it
  // lies less than a burst's worth of periods ahead.
  class Buckets {
   public:
    // Never earlier than now. Asking counts as use.
    Microseconds& full_at(const Key& key, Microseconds now);
    size_t size() const { return index_.size(); }

   private:
    struct Bucket {
      Key key;
      Microseconds full_at;
    };
    std::list<Bucket> by_recency_;  // The pair asked for last comes first.
    std::unordered_map<Key, std::list<Bucket>::iterator, KeyHash> index_;
  };

  static bool _has_token(Microseconds full_at, Share share, Microseconds now) {
    return full_at - now <= (share.burst - 1) * share.period;
  }

  Buckets strangers_;
  Buckets addresses_;
  Buckets partners_;
  // When each port of an address (at port 0) was last proven: at most kMaxEndpointsPerAddress ports
  // of one address, and kMaxTracked addresses.
  std::unordered_map<Endpoint, std::unordered_map<uint16_t, Microseconds>, EndpointHash> proven_;
};

}  // namespace kelo
