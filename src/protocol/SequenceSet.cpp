/*
 * Packs the packet numbers held of one club into a base and run-coded bits, and unpacks them. The
 * first bit stands for the number one kClubCount above the base, since the written base itself is
 * known to be missing.
 */
#include "protocol/SequenceSet.h"

#include "base/ByteReader.h"
#include "protocol/BitRuns.h"
#include "protocol/Club.h"

namespace kelo {

ByteWriter encode_sequence_set(const SequenceSet& set) {
  uint32_t base = set.base;
  auto number = set.held.begin();
  for (; number != set.held.end() && *number <= base; ++number) {
    if (*number == base) base += kClubCount;
  }

  BitRuns bits;
  // With 6 clubs, base 12 and 12, 18 and 36 held, the loop above moves the base to 24; 36 then
  // adds (36 - 24) / 6 - 1 = 1 clear bit and a set one.
  for (uint32_t previous = base; number != set.held.end(); ++number) {
    if (club_of(*number) != club_of(base)) continue;
    bits.append(false, (*number - previous) / kClubCount - 1);
    bits.append(true, 1);
    previous = *number;
  }

  ByteWriter writer;
  writer.u32(base).bytes(encode_bit_runs(bits));
  return writer;
}

std::optional<SequenceSet> decode_sequence_set(ByteSpan bytes) {
  ByteReader reader(bytes);
  SequenceSet set{reader.u32(), {}};
  const auto bits = decode_bit_runs(reader.rest(), kMaxSequenceSetBits);
  if (!bits) return std::nullopt;

  PacketNumbers::sequence_type numbers;
  uint32_t number = set.base;
  bool held = bits->first;
  for (uint32_t length : bits->lengths) {
    for (uint32_t i = 1; held && i <= length; ++i) numbers.push_back(number + i * kClubCount);
    number += length * kClubCount;
    held = !held;
  }
  // Numbers that wrapped past 2^32 belong in front.
  std::rotate(numbers.begin(), std::ranges::is_sorted_until(numbers), numbers.end());
  // Needs ascending numbers without duplicates. One rotation is enough: 65536 bits span far less
  // than 2^32, so the numbers wrap once at most.
  set.held.adopt_sequence(boost::container::ordered_unique_range, std::move(numbers));
  return set;
}

}  // namespace kelo
