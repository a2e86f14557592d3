#pragma once

#include <optional>
#include <vector>

#include "base/Bytes.h"

namespace kelo {

// A bit vector as the lengths of its runs, which alternate between the two values.
//
// On the wire it is the first bit and then each length in the Elias omega code, most significant
// bit first. The last byte is filled with ones, which can never complete a code.
struct BitRuns {
  // Extends the vector by `count` copies of the bit.
  void append(bool bit, uint32_t count);

  bool first = false;
  std::vector<uint32_t> lengths;
};

Bytes encode_bit_runs(const BitRuns& runs);

// A code that is cut off ends the vector. Gives nothing for a vector longer than `max_bits`: a few
// bytes can describe billions.
std::optional<BitRuns> decode_bit_runs(ByteSpan bytes, uint32_t max_bits);

}  // namespace kelo
