/*
 * Converts between owned bytes, byte views and text: to_bytes and append copy, while bytes_of and
 * text_of only re-type the pointer, so their results must not outlive the storage.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kelo {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

inline Bytes to_bytes(ByteSpan bytes) { return {bytes.begin(), bytes.end()}; }

// The span must not point into the buffer, whose growth would invalidate it.
inline void append(Bytes& buffer, ByteSpan bytes) {
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

// For the odd field that is little-endian.
constexpr uint32_t swap_bytes(uint32_t value) { return __builtin_bswap32(value); }

inline ByteSpan bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline std::string_view text_of(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace kelo
