/*
 * Pins the wire forms of endpoints, rates, times and sequence sets to literal values. Fixed hex
 * strings catch a change made to encoder and decoder alike, which a round trip would miss.
 * Sequence sets get both checks, with random sets at the size limit and one step past it.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <random>

#include "protocol/Encodings.h"
#include "protocol/SequenceSet.h"
#include "support/Helpers.h"
#include "support/Loopback.h"

namespace kelo {
namespace {

TEST(Encodings, Endpoints) {
  const Endpoint home = endpoint("192.168.1.20", 61616);
  EXPECT_EQ(to_hex(EncodedEndpoint(home)), "c0a80114f0b0");
  EXPECT_EQ(EncodedEndpoint(home).endpoint(), home);
  // Six bytes hold an IPv4 address and a port, so an IPv6 address becomes zeros and only the port,
  // 5000 or 0x1388, survives.
  EXPECT_EQ(to_hex(EncodedEndpoint(endpoint("::1", 5000))), "000000001388");
}

TEST(Encodings, RateCodesRoundUpAndStayWithinFifteenBits) {
  for (const auto& [rate, code] : {std::pair<double, int>{4, 1387},
                                   {100, 4608},
                                   {1, 0},
                                   {0.2, 0},
                                   {NAN, 0},
                                   {1e30, 32767},
                                   {INFINITY, 32767}}) {
    EXPECT_EQ(EncodedFineNumber::at_least(rate).code, code) << rate;
  }
  // The tolerance spans 100.0 to 100.1, so a code that decodes to less than the 100 it was made
  // from fails.
  EXPECT_NEAR(EncodedFineNumber{4608}.value(), 100.05, 0.05);
}

// The result shares its low 32 bits with the wire value and lies at most 2^30 ahead of the
// reference. It is not simply the nearest: from 0, 0x40000001 is one too far ahead and lands
// almost 3 * 2^30 behind.
TEST(Encodings, TimesUnwrapAroundTheReference) {
  constexpr int64_t kWrap = int64_t{1} << 32;
  const struct {
    int64_t reference;
    uint32_t wire;
    int64_t expected;
  } cases[] = {
      {kWrap + 5, 0xFFFFFFF0, kWrap - 16},
      {kWrap + 5, 0x10, kWrap + 16},
      {kWrap - 5, 0x10, kWrap + 16},
      {5, 0xFFFFFFF0, -16},
      {-16, 5, 5},
      {0, 0x40000000, 0x40000000},
      {0, 0x40000001, 0x40000001 - kWrap},
  };
  for (const auto& [reference, wire, expected] : cases) {
    EXPECT_EQ(unwrap_sequence(WireTime{wire}, Microseconds(reference)).count(), expected);
  }
}

// Numbers count in steps of 6 from the first one missing. With 1000 and 1006 held, the base moves
// to 1012 (0x3f4). The byte e8 is then 1 for "held first", 110 for three held, 100 for two missing
// and 0 for one held. Spare bits are ones, which cannot finish a run's code.
TEST(SequenceSet, KnownEncodings) {
  const struct {
    SequenceSet set;
    const char* wire;
    // Differs from the input where the base advances or where numbers off the 6-step grid, such as
    // 7, are dropped.
    SequenceSet decoded;
  } cases[] = {
      {{1000, {1000, 1006, 1018, 1024, 1030, 1048}},
       "000003f4e8",
       {1012, {1018, 1024, 1030, 1048}}},
      {{6, {12}}, "00000006bf", {6, {12}}},
      {{6, {}}, "00000006", {6, {}}},
      {{6, {5, 7, 9}}, "00000006", {6, {}}},
      {{6, {6, 7, 12, 18}}, "00000018", {24, {}}},
      // 0, then 16 as 10 100 10000 0, then 1 as 0.
      {{0, {102}}, "000000005207", {0, {102}}},
  };
  for (const auto& [set, wire, decoded] : cases) {
    EXPECT_EQ(to_hex(encode_sequence_set(set)), wire);
    EXPECT_EQ(decode_sequence_set(from_hex(wire)), decoded) << wire;
  }
}

TEST(SequenceSet, OddInput) {
  // Input too short for the four-byte base gives an empty set, not a failed decode.
  EXPECT_EQ(decode_sequence_set(from_hex("010203")), SequenceSet());
  // A run of one, then a code that is cut off.
  EXPECT_EQ(decode_sequence_set(from_hex("00000006 a9")), SequenceSet(6, {12}));
  // Stepping wraps at 32 bits: 0xFFFFFFFA is followed by 0 and 6.
  EXPECT_EQ(decode_sequence_set(from_hex("fffffff4 ef")),
            SequenceSet(0xFFFFFFF4, {0, 6, 0xFFFFFFFA}));
}

TEST(SequenceSet, RandomSetsSurviveUpToTheLimitAndNoFurther) {
  std::mt19937 random(1);
  // The extremes give long missing or held runs, the middle many short ones.
  for (double density : {0.001, 0.5, 0.999}) {
    SequenceSet set{3, {}};
    for (uint32_t bit = 1; bit <= kMaxSequenceSetBits; ++bit) {
      if (std::bernoulli_distribution(density)(random))
        set.held.insert(set.held.end(), 3 + 6 * bit);
    }
    // Makes each set reach the limit exactly, whatever the draws gave. The base 3 stays missing,
    // so encoding cannot advance it and shorten the span.
    set.held.insert(3 + 6 * kMaxSequenceSetBits);
    EXPECT_TRUE(decode_sequence_set(encode_sequence_set(set)) == set);
    set.held.insert(3 + 6 * (kMaxSequenceSetBits + 1));
    EXPECT_FALSE(decode_sequence_set(encode_sequence_set(set)));
  }
}

}  // namespace
}  // namespace kelo
