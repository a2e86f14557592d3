// A player is sent nothing that it cannot decode yet: the sequence headers come first, then video
// from a key frame on, then the metadata once.

#include "rtmp/RTMPConnection.h"
#include "logging/Log.h"

namespace kelo {
namespace {

// A message's chunk stream is the broadcaster's choice. Those below this range are not ids or are
// the server's own, and those above it cannot be written.
constexpr uint32_t kFirstMediaChunkStream = 4;
constexpr uint32_t kLastMediaChunkStream = 65599;

}  // namespace

void RTMPConnection::play_message(ByteSpan stream_message) {
  const auto message = Message::from_stream_message(stream_message);
  if (!message || !_is_player()) return;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || !_admit(*message)) return;
    if (!send_message(*message)) return _stop();
  }
  report_stream_stats(*message);
}

void RTMPConnection::session_started() {
  std::lock_guard lock(mutex_);
  _send_stream_event(StreamEvent::kStreamDry, stream_id_);
  _send_stream_event(StreamEvent::kStreamBegin, stream_id_);
  avc_header_sent_ = aac_header_sent_ = key_frame_sent_ = metadata_sent_ = false;
}

void RTMPConnection::packets_skipped() {
  std::lock_guard lock(mutex_);
  key_frame_sent_ = false;
}

bool RTMPConnection::_admit(const Message& message) {
  switch (message.type) {
    case RTMPType::kVideo: return !message.body.empty() && _admit_video(message.body);
    case RTMPType::kAudio: return !message.body.empty() && _admit_audio(message.body);
    case RTMPType::kData: return _admit_data();
    default:
      log_debug("received unknown rtmp message type %u", static_cast<uint32_t>(message.type));
      return false;
  }
}

bool RTMPConnection::_admit_video(ByteSpan body) {
  const VideoTag tag(body);
  const bool decodable = avc_header_sent_ || !tag.is_avc;
  if (key_frame_sent_ && decodable) return true;
  if (tag.is_sequence_header) {
    log_info("sending avc sequence to rtmp client");
    avc_header_sent_ = true;
    return true;
  }
  if (!tag.is_key_frame || !decodable) return false;
  log_info("sending key frame to rtmp client");
  key_frame_sent_ = true;
  return true;
}

bool RTMPConnection::_admit_audio(ByteSpan body) {
  const AudioTag tag(body);
  if (!tag.is_sequence_header) return aac_header_sent_ || tag.is_self_contained;
  if (std::exchange(aac_header_sent_, true)) return false;
  log_info("sending aac sequence to rtmp client");
  return true;
}

bool RTMPConnection::_admit_data() {
  if (metadata_sent_ || !avc_header_sent_ || !key_frame_sent_) return false;
  log_info("sending metadata to rtmp client");
  metadata_sent_ = true;
  return true;
}

bool RTMPConnection::send_message(Message message) {
  if (message.chunk_stream < kFirstMediaChunkStream ||
      message.chunk_stream > kLastMediaChunkStream) {
    message.chunk_stream = kFirstMediaChunkStream;
  }
  message.stream_id = stream_id_;
  return _send(message, Header::kFull);
}

}  // namespace kelo
