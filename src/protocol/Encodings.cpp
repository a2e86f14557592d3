/*
 * Converts between values and the compact forms in which messages carry them. Scale codes are
 * exponents, so code 0 stands for 1 and each step multiplies. Times lose their upper bits on the
 * wire and regain them from a local reading.
 */
#include "protocol/Encodings.h"

#include <cmath>

#include "base/ByteWriter.h"

namespace kelo {
namespace {

constexpr double kCoarseStep = 1.01;
constexpr double kFineStep = 1.001;

}  // namespace

EncodedEndpoint::EncodedEndpoint(const Endpoint& endpoint) : ByteArray{} {
  const Address address = endpoint.address();
  ByteWriter writer;
  writer.u32(address.is_v4() ? address.to_v4().to_uint() : 0).u16(endpoint.port());
  std::ranges::copy(writer.view(), begin());
}

Endpoint EncodedEndpoint::endpoint() const {
  ByteReader reader(*this);
  return read_endpoint(reader);
}

Endpoint read_endpoint(ByteReader& reader) {
  const boost::asio::ip::address_v4 address(reader.u32());
  return {address, reader.u16()};
}

double EncodedCoarseNumber::value() const { return std::pow(kCoarseStep, code); }

EncodedFineNumber EncodedFineNumber::at_least(double value) {
  // Written so that NaN takes this branch too. A value of 2 goes on to give ceil(693.49) = 694.
  if (!(value > 1)) return {0};
  const double code = std::ceil(std::log(value) / std::log(kFineStep));
  return {static_cast<uint16_t>(std::min<double>(code, kMaxCode))};
}

double EncodedFineNumber::value() const { return std::pow(kFineStep, code); }

Microseconds unwrap_sequence(WireTime time, Microseconds reference) {
  constexpr Microseconds kWrap(int64_t{1} << 32);
  constexpr Microseconds kWindow(int64_t{1} << 30);
  const Microseconds low_bits(static_cast<uint32_t>(reference.count()));
  // Joining the reference's upper bits to the wire's low ones can land one wrap off: at reference
  // 2^32 + 10, wire time 2^32 - 16 first gives 2^33 - 16, then 2^32 - 16.
  Microseconds result = reference - low_bits + Microseconds(static_cast<uint32_t>(time));
  if (result < reference - kWindow) result += kWrap;
  if (result > reference + kWindow) result -= kWrap;
  return result;
}

}  // namespace kelo
