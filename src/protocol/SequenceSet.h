#pragma once

#include <optional>

#include <boost/container/flat_set.hpp>

#include "base/ByteWriter.h"

namespace kelo {

using PacketNumbers = boost::container::flat_set<uint32_t>;

// What a downloader has of one club, which is the club of the base: it needs nothing below the
// base, and from there on it holds these numbers.
struct SequenceSet {
  uint32_t base = 0;
  PacketNumbers held;

  bool operator==(const SequenceSet&) const = default;
};

// Honest sets reach about 14,000 bits at 20 Mbit/s.
inline constexpr uint32_t kMaxSequenceSetBits = 65536;

// Writes the first number from the base on that is not held, then a bit for each number of the
// club after it. Numbers of other clubs are left out.
ByteWriter encode_sequence_set(const SequenceSet& set);

// A field too short for a base gives the empty set; one over kMaxSequenceSetBits gives nothing.
std::optional<SequenceSet> decode_sequence_set(ByteSpan bytes);

}  // namespace kelo
