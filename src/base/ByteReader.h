#pragma once

#include <algorithm>

#include "base/ByteArray.h"
#include "base/Bytes.h"

namespace kelo {

// Reads big-endian fields from untrusted bytes and never looks past their end.
//
// A read that does not fit yields zero, or no bytes, and fails the reader for good, so a parser
// can read all its fields and ask ok() once.
class ByteReader {
 public:
  explicit ByteReader(ByteSpan bytes) : rest_(bytes) {}

  bool ok() const { return ok_; }
  size_t remaining() const { return rest_.size(); }

  // The bytes not read yet, without consuming them.
  ByteSpan rest() const { return rest_; }

  uint8_t u8() { return static_cast<uint8_t>(_integer(1)); }
  uint16_t u16() { return static_cast<uint16_t>(_integer(2)); }
  uint32_t u24() { return _integer(3); }
  uint32_t u32() { return _integer(4); }

  ByteSpan bytes(size_t count) {
    if (count > rest_.size()) {
      ok_ = false;
      rest_ = {};
      return {};
    }
    const ByteSpan taken = rest_.first(count);
    rest_ = rest_.subspan(count);
    return taken;
  }

  void skip(size_t count) { bytes(count); }

  template <size_t N>
  ByteArray<N> array() {
    ByteArray<N> result{};
    std::ranges::copy(bytes(N), result.begin());
    return result;
  }

 private:
  uint32_t _integer(size_t width) {
    uint32_t value = 0;
    for (uint8_t byte : bytes(width)) value = value << 8 | byte;
    return value;
  }

  ByteSpan rest_;
  bool ok_ = true;
};

}  // namespace kelo
