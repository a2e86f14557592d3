#pragma once

#include "base/ByteReader.h"
#include "base/ByteWriter.h"
#include "protocol/Encodings.h"

// What is inside the signature. A broadcast is a sequence of records, each one stream message
// behind its time and length. The source cuts it into slices, and each slice behind a prefix is the
// payload of one packet.
namespace kelo {

struct RecordHeader {
  static constexpr size_t kSize = 7;
  static constexpr size_t kMaxLength = 0xFFFFFF;

  static RecordHeader read(ByteReader& reader) { return {WireTime{reader.u32()}, reader.u24()}; }

  static ByteWriter encode(Microseconds time, size_t length) {
    return ByteWriter().u32(time.count()).u24(length);
  }

  WireTime time;  // The source's clock when the message arrived there.
  uint32_t length;
};

struct PacketPrefix {
  static constexpr size_t kSize = 2;
  static constexpr uint16_t kStartsRecordBit = 0x8000;

  static PacketPrefix read(ByteReader& reader) {
    const uint16_t bits = reader.u16();
    return {(bits & kStartsRecordBit) != 0, {static_cast<uint16_t>(bits & ~kStartsRecordBit)}};
  }

  ByteWriter encode() const {
    return ByteWriter().u16(rate.code | (starts_record ? kStartsRecordBit : 0));
  }

  bool starts_record;      // Set on the first packet of each batch; play-out can begin there.
  EncodedFineNumber rate;  // The source's packets per second.
};

}  // namespace kelo
