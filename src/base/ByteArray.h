#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <iomanip>
#include <ostream>

namespace kelo {

// N bytes held by value and compared bytewise: keys, digests, cookies and tags.
template <size_t N>
struct ByteArray : std::array<uint8_t, N> {
  template <size_t Count>
  ByteArray<Count> first() const {
    static_assert(Count <= N);
    ByteArray<Count> prefix;
    std::copy_n(this->begin(), Count, prefix.begin());
    return prefix;
  }
};

// Writes each byte in the stream's base, so that "%X" gives two upper-case digits a byte.
template <size_t N>
std::ostream& operator<<(std::ostream& out, const ByteArray<N>& bytes) {
  out << std::right << std::setfill('0');
  for (unsigned byte : bytes) out << std::setw(2) << byte;
  return out;
}

}  // namespace kelo
