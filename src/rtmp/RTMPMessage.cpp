#include "rtmp/RTMPMessage.h"

#include "base/ByteReader.h"

namespace kelo {
namespace {

constexpr size_t kStreamHeaderSize = 16;

constexpr int kKeyFrameType = 1;
constexpr int kAvcCodec = 7;
constexpr int kMp3Format = 2;
constexpr int kAacFormat = 10;
constexpr int kSpeexFormat = 11;

// The second byte of an AVC or AAC body.
constexpr int kSequenceHeaderPacket = 0;
constexpr int kPicturePacket = 1;

}  // namespace

std::optional<RTMPMessage> RTMPMessage::from_stream_message(ByteSpan bytes) {
  ByteReader reader(bytes);
  const uint32_t chunk_stream = reader.u32();
  const uint32_t timestamp = reader.u32();
  const uint32_t size = reader.u32();
  const RTMPType type{reader.u32()};
  if (!reader.ok() || reader.remaining() != size) return std::nullopt;
  return RTMPMessage{type, chunk_stream, 0, timestamp, reader.rest()};
}

ByteWriter RTMPMessage::to_stream_message() const {
  ByteWriter writer(kStreamHeaderSize + body.size());
  writer.u32(chunk_stream).u32(timestamp).u32(body.size()).u32(static_cast<uint32_t>(type));
  writer.bytes(body);
  return writer;
}

VideoTag::VideoTag(ByteSpan body) {
  ByteReader reader(body);
  const int first = reader.u8();
  const int packet = reader.u8();
  const bool key = first >> 4 == kKeyFrameType && reader.remaining() > 0;
  codec = first & 0x0F;
  is_avc = codec == kAvcCodec;
  is_sequence_header = key && is_avc && packet == kSequenceHeaderPacket;
  is_key_frame = key && (!is_avc || packet == kPicturePacket);
}

AudioTag::AudioTag(ByteSpan body) {
  ByteReader reader(body);
  format = reader.u8() >> 4;
  is_sequence_header = format == kAacFormat && reader.u8() == kSequenceHeaderPacket && reader.ok();
  is_self_contained = format == kMp3Format || format == kSpeexFormat;
}

}  // namespace kelo
