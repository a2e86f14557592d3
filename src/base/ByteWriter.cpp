/*
 * Appends raw bytes and big-endian integers to one buffer, returning the writer so that calls
 * chain.
 */
#include "base/ByteWriter.h"

namespace kelo {

ByteWriter::ByteWriter(size_t expected_size) { buffer_.reserve(expected_size); }

ByteWriter& ByteWriter::bytes(ByteSpan bytes) {
  buffer_.insert(buffer_.end(), bytes.data(), bytes.data() + bytes.size());
  return *this;
}

// Highest byte first: 0x1234 at width 2 appends 0x12, then 0x34.
ByteWriter& ByteWriter::_integer(uint64_t value, int width) {
  while (width-- > 0) buffer_.push_back(static_cast<uint8_t>(value >> (8 * width)));
  return *this;
}

}  // namespace kelo
