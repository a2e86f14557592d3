#pragma once

#include "base/ByteArray.h"
#include "base/ByteReader.h"
#include "base/Time.h"
#include "net/Endpoint.h"

namespace kelo {

// An IPv4 address and a port, both in network byte order.
struct EncodedEndpoint : ByteArray<6> {
  static constexpr size_t kSize = 6;

  EncodedEndpoint() : ByteArray{} {}
  explicit EncodedEndpoint(const ByteArray<kSize>& bytes) : ByteArray(bytes) {}
  // An address that is not IPv4 becomes 0.0.0.0.
  explicit EncodedEndpoint(const Endpoint& endpoint);

  Endpoint endpoint() const;
};

Endpoint read_endpoint(ByteReader& reader);

// A number on a logarithmic scale in steps of 1%; the tracker's intervals, in seconds.
struct EncodedCoarseNumber {
  double value() const;

  uint16_t code;
};

// A number on a logarithmic scale in steps of 0.1%; a source's packet rate.
struct EncodedFineNumber {
  static constexpr uint16_t kMaxCode = 0x7FFF;

  // The smallest code whose value is not below the given one, held within 0 and kMaxCode.
  static EncodedFineNumber at_least(double value);
  double value() const;

  uint16_t code;
};

// The low 32 bits of a clock reading, which is all of it that travels.
enum class WireTime : uint32_t {};

// Restores a wire time's upper bits from a reading of the same clock within 2^30 us of it.
Microseconds unwrap_sequence(WireTime time, Microseconds reference);

}  // namespace kelo
