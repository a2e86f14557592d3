#pragma once

#include <boost/container/small_vector.hpp>

#include "base/Bytes.h"

namespace kelo {

// Builds a byte string from big-endian fields, each cut to its width. Headers, hash inputs and
// fixed-size messages fit in the writer itself and cost no allocation.
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(size_t expected_size);

  ByteWriter& u8(uint64_t value) { return _integer(value, 1); }
  ByteWriter& u16(uint64_t value) { return _integer(value, 2); }
  ByteWriter& u24(uint64_t value) { return _integer(value, 3); }
  ByteWriter& u32(uint64_t value) { return _integer(value, 4); }
  ByteWriter& bytes(ByteSpan bytes);

  // Valid until the next write.
  ByteSpan view() const { return {buffer_.data(), buffer_.size()}; }
  operator ByteSpan() const { return view(); }

 private:
  static constexpr size_t kInlineCapacity = 72;

  ByteWriter& _integer(uint64_t value, int width);

  boost::container::small_vector<uint8_t, kInlineCapacity> buffer_;
};

}  // namespace kelo
