#pragma once

#include <optional>

#include "base/ByteWriter.h"

namespace kelo {

enum class RTMPType : uint32_t {
  kSetChunkSize = 1,
  kAcknowledgement = 3,
  kUserControl = 4,
  kWindowAcknowledgementSize = 5,
  kAudio = 8,
  kVideo = 9,
  kAmf3Command = 17,
  kData = 18,
  kCommand = 20,
};

// One RTMP message, whose body lives elsewhere.
//
// Through the swarm it travels as a stream message: the chunk stream, the timestamp, the body's
// size and the type in 32 bits each, then the body.
struct RTMPMessage {
  // Gives nothing unless the stated size is the size.
  static std::optional<RTMPMessage> from_stream_message(ByteSpan bytes);
  ByteWriter to_stream_message() const;

  RTMPType type;
  uint32_t chunk_stream;
  uint32_t stream_id;
  uint32_t timestamp;  // In milliseconds.
  ByteSpan body;
};

// The first two bytes of a video body.
struct VideoTag {
  explicit VideoTag(ByteSpan body);

  int codec;
  bool is_avc;
  bool is_sequence_header;
  bool is_key_frame;  // A picture that decoding can start from.
};

// The first two bytes of an audio body.
struct AudioTag {
  explicit AudioTag(ByteSpan body);

  int format;
  bool is_sequence_header;
  bool is_self_contained;  // It can be decoded without a sequence header.
};

}  // namespace kelo
