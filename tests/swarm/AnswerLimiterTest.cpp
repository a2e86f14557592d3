#include "swarm/AnswerLimiter.h"

#include <deque>
#include <random>

#include <gtest/gtest.h>

namespace kelo {
namespace {

using Kind = AnswerLimiter::Kind;
constexpr auto kBurst = AnswerLimiter::kBurst;
constexpr auto kPeriod = AnswerLimiter::kPeriod;

constexpr auto kStranger = AnswerLimiter::Standing::kStranger;

// Each address with an endpoint of its own.
Endpoint address(uint32_t number) {
  return {boost::asio::ip::address_v4(0x0A000000 + number), 5000};
}

// How many of `count` requests, one every `gap` from `start`, it answers.
int answered(AnswerLimiter& limiter, const Endpoint& to, Kind kind, int count, Microseconds gap,
             Microseconds start = 0us) {
  int allowed = 0;
  for (int i = 0; i < count; ++i) allowed += limiter.allow(to, kind, kStranger, start + i * gap);
  return allowed;
}

TEST(AnswerLimiter, AnswersABurstThenOneAPeriodAndForgetsNothingTooSoon) {
  AnswerLimiter limiter;
  const Endpoint victim = address(1);
  EXPECT_EQ(answered(limiter, victim, Kind::kPing, 100, 0us), kBurst);
  EXPECT_FALSE(limiter.allow(victim, Kind::kPing, kStranger, kPeriod - 1us));
  EXPECT_TRUE(limiter.allow(victim, Kind::kPing, kStranger, kPeriod));
  EXPECT_FALSE(limiter.allow(victim, Kind::kPing, kStranger, kPeriod));

  // A flood of 100 a second for 10 s, as from a forger: the burst and one a second.
  AnswerLimiter flooded;
  EXPECT_EQ(answered(flooded, victim, Kind::kRequestPeers, 1000, 10ms), kBurst + 9);
  // Idle for a whole burst's worth of periods, it answers a whole burst again, and no more.
  EXPECT_EQ(answered(flooded, victim, Kind::kRequestPeers, 100, 0us, 10s + kBurst * kPeriod),
            kBurst);
}

TEST(AnswerLimiter, EachKindAndAddressHasItsOwnBucket) {
  AnswerLimiter limiter;
  for (const Kind kind : {Kind::kPing, Kind::kRelay, Kind::kRequestPeers, Kind::kRequestAllPeers,
                          Kind::kRequestRelays, Kind::kStrayMessage}) {
    for (uint32_t number : {1U, 2U}) {
      EXPECT_EQ(answered(limiter, address(number), kind, 100, 0us), AnswerLimiter::burst(kind));
    }
  }
  EXPECT_EQ(limiter.tracked(), 12U);
}

// The ports of one address, as behind one translator, each have a stranger's share, all of them
// together a wider one, and a partner's endpoint a larger share of its own: each a burst at once,
// then one a period, over a flood of 100 a second for 10 s from every endpoint.
TEST(AnswerLimiter, EachEndpointHasItsShareUnderAWiderOneForItsAddress) {
  const auto kPartner = AnswerLimiter::Standing::kPartner;
  const auto per_address = AnswerLimiter::address_share(Kind::kRequestPeers);
  const auto partner = AnswerLimiter::share(Kind::kRequestPeers, kPartner);
  const struct {
    const char* who;
    uint16_t ports;
    AnswerLimiter::Standing standing;
    int at_once;
    int in_ten_seconds;
  } cases[] = {
      {"one stranger", 1, kStranger, kBurst, 10},
      {"strangers at 16 ports", 16, kStranger, 16 * kBurst,
       static_cast<int>(10s / per_address.period)},
      {"strangers at 200 ports", 200, kStranger, per_address.burst,
       static_cast<int>(10s / per_address.period)},
      {"a partner", 1, kPartner, partner.burst, static_cast<int>(10s / partner.period)},
  };
  for (const auto& [who, ports, standing, at_once, in_ten_seconds] : cases) {
    SCOPED_TRACE(who);
    AnswerLimiter limiter;
    // Every port `rounds` times at each step.
    const auto flood = [&](Microseconds from, Microseconds to, Microseconds gap, int rounds) {
      int allowed = 0;
      for (Microseconds now = from; now < to; now += gap) {
        for (int round = 0; round < rounds; ++round) {
          for (uint16_t port = 1; port <= ports; ++port) {
            const Endpoint asker(address(1).address(), port);
            allowed += limiter.allow(asker, Kind::kRequestPeers, standing, now);
          }
        }
      }
      return allowed;
    };
    EXPECT_EQ(flood(0us, 1us, 1us, 100), at_once);
    EXPECT_NEAR(flood(10ms, 10s + 10ms, 10ms, 1), in_ten_seconds, 1);
  }
}

// The strangers of an address where endpoints have proven themselves lately, as a translator's
// crowd does before it is moved to new ports, share a bucket that is one endpoint's share wider for
// each, up to a bound. An address where none has, or none for long, keeps the narrowest one,
// whatever is proven elsewhere.
TEST(AnswerLimiter, AnAddressIsAnsweredAsWidelyAsTheEndpointsProvenThereLately) {
  constexpr auto kMemory = AnswerLimiter::kProvenMemory;
  constexpr int kNarrowest = AnswerLimiter::kEndpointsPerAddress;
  constexpr int kWidest = AnswerLimiter::kMaxEndpointsPerAddress;
  const Address crowd = address(1).address();
  const struct {
    const char* case_name;
    uint16_t proven;
    Address proven_at;
    Microseconds proven_ago;
    int endpoints;  // Whose shares it gets.
  } cases[] = {
      {"none proven", 0, crowd, 0us, kNarrowest},
      {"a household of 5", 5, crowd, 0us, kNarrowest + 5},
      {"a crowd of 64", 64, crowd, 0us, kNarrowest + 64},
      {"a crowd of 64, proven within the memory", 64, crowd, kMemory - 10s, kNarrowest + 64},
      {"a crowd of 64, proven too long ago", 64, crowd, kMemory + 1us, kNarrowest},
      {"a crowd of 64 at another address", 64, address(2).address(), 0us, kNarrowest},
      {"a crowd past the bound", 1000, crowd, 0us, kWidest},
  };
  for (const auto& [case_name, proven, proven_at, proven_ago, endpoints] : cases) {
    SCOPED_TRACE(case_name);
    AnswerLimiter limiter;
    const Microseconds now = kMemory + 1s;
    for (uint16_t port = 1; port <= proven; ++port) {
      limiter.note_proven({proven_at, port}, now - proven_ago);
    }
    // Strangers at new ports of the crowd's address, each asking once, 4,000 in all.
    int at_once = 0;
    for (uint16_t port = 10001; port <= 14000; ++port) {
      at_once += limiter.allow({crowd, port}, Kind::kRequestPeers, kStranger, now);
    }
    EXPECT_EQ(at_once, endpoints * kBurst);
    // Then a quarter of an answer a second for each endpoint, over 10 s.
    int later = 0;
    for (Microseconds t = now + 10ms; t <= now + 10s; t += 10ms) {
      later += limiter.allow({crowd, static_cast<uint16_t>(20000 + t / 10ms % 40000)},
                             Kind::kRequestPeers, kStranger, t);
    }
    EXPECT_NEAR(later, endpoints * 10 / 4, 1);
  }
}

// Whatever the forged addresses, the table stays bounded, addresses already tracked keep their
// buckets, and no address gets more than its share.
TEST(AnswerLimiter, AFloodOfAddressesNeitherGrowsTheTableNorRaisesAnyShare) {
  AnswerLimiter limiter;
  const Endpoint victim = address(0);
  std::mt19937 random(1);
  std::deque<Microseconds> victim_answers;
  uint32_t next_address = 1;
  for (Microseconds now{}; now < 60s; now += 100us) {
    // 10,000 forged addresses a second, from a pool that outgrows the table in under a second.
    limiter.allow(address(next_address++ % 20000 + 1), Kind::kPing, kStranger, now);
    ASSERT_LE(limiter.tracked(), AnswerLimiter::kMaxTracked);
    if (std::bernoulli_distribution(0.05)(random) &&
        limiter.allow(victim, Kind::kPing, kStranger, now)) {
      victim_answers.push_back(now);
      // Over any span that ends now, at most a burst and one a period.
      for (size_t i = 0; i < victim_answers.size(); ++i) {
        const auto span = now - victim_answers[victim_answers.size() - 1 - i];
        ASSERT_LE(static_cast<int64_t>(i) + 1, kBurst + span / kPeriod) << to_seconds(now);
      }
    }
  }
  // The victim asked often enough to stay tracked, so it was answered throughout.
  EXPECT_GE(victim_answers.size(), 60U);
  EXPECT_EQ(limiter.tracked(), AnswerLimiter::kMaxTracked);
}

// A newcomer to a full table is answered, and the pair that goes is the one asked for longest ago.
TEST(AnswerLimiter, AFullTableForgetsThePairAskedForLongestAgo) {
  AnswerLimiter limiter;
  for (uint32_t number = 1; number <= AnswerLimiter::kMaxTracked; ++number) {
    ASSERT_EQ(answered(limiter, address(number), Kind::kPing, 100, 0us), kBurst);
  }
  EXPECT_FALSE(
      limiter.allow(address(1), Kind::kPing, kStranger, 0us));  // Asked for again, though refused.
  EXPECT_EQ(answered(limiter, address(0), Kind::kPing, 100, 0us), kBurst);
  EXPECT_EQ(limiter.tracked(), AnswerLimiter::kMaxTracked);
  EXPECT_FALSE(limiter.allow(address(1), Kind::kPing, kStranger, 0us));
  EXPECT_EQ(answered(limiter, address(2), Kind::kPing, 100, 0us), kBurst);  // Forgotten.
}

}  // namespace
}  // namespace kelo
