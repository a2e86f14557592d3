/*
 * Puts an encoder's audio, video and data into its peer's stream. Sequence headers and metadata
 * are also kept as stream messages, and _handle_media sends them again when a message arrives and
 * at least two seconds have passed. Metadata enters the stream by that route alone. The kept
 * copies belong to the connection's thread and need no lock.
 */
#include "rtmp/RTMPConnection.h"
#include "logging/Log.h"

namespace kelo {
namespace {

using namespace std::string_view_literals;

// An encoder puts this, as an AMF0 string, in front of the metadata that players are to get.
constexpr std::string_view kMetadataPrefix = "\x02\x00\x0D@setDataFrame"sv;

// The shortest body that holds more than the two bytes of its tag.
constexpr size_t kMinSequenceHeaderSize = 3;

bool is_valid_data(ByteSpan body) {
  const auto values = decode_amf(body);
  if (!values) log_error("error decoding rtmp info packet");
  if (values && values->empty()) log_error("invalid rtmp info packet");
  return values && !values->empty();
}

// The prefix is 16 bytes, so at least 17 are needed: what remains once it is cut off must not be
// empty.
bool is_metadata(const RTMPMessage& message) {
  return message.type == RTMPType::kData && message.body.size() > kMetadataPrefix.size() &&
         text_of(message.body).starts_with(kMetadataPrefix);
}

}  // namespace

bool RTMPConnection::_handle_media(const Message& message) {
  const auto peer = _peer();
  if (!peer || !peer->is_source()) return false;
  if (message.type == RTMPType::kData && !is_valid_data(message.body)) return false;
  // Metadata and other data do not count as media, so an encoder that sends nothing else still
  // falls silent.
  if (message.type != RTMPType::kData) {
    std::lock_guard lock(mutex_);
    last_media_ = std::chrono::steady_clock::now();
  }

  if (is_metadata(message)) {
    log_debug("storing metadata");
    Message metadata = message;
    metadata.body = message.body.subspan(kMetadataPrefix.size());
    // Copied, because the body is a view of the packet that the next read frees.
    metadata_ = to_bytes(metadata.to_stream_message());
  } else {
    peer->add_stream_message(message.to_stream_message());
    report_stream_stats(message);
    _store_if_sequence_header(message);
  }
  if (resend_.pass()) _resend_headers(*peer, message.timestamp);
  return true;
}

void RTMPConnection::_store_if_sequence_header(const Message& message) {
  if (message.body.size() < kMinSequenceHeaderSize) return;
  if (message.type == RTMPType::kVideo && VideoTag(message.body).is_sequence_header) {
    log_debug("storing avc sequence");
    avc_header_ = to_bytes(message.to_stream_message());
  } else if (message.type == RTMPType::kAudio && AudioTag(message.body).is_sequence_header) {
    log_debug("storing aac sequence");
    aac_header_ = to_bytes(message.to_stream_message());
  }
}

// An encoder sends these once, and a player that joins later can do nothing without them.
void RTMPConnection::_resend_headers(Peer& peer, uint32_t timestamp) {
  const auto resend = [&](const Bytes& stored, LogText log_line) {
    auto message = Message::from_stream_message(stored);
    if (message) {
      log_debug(log_line);
      // Given the time of the message at hand, as the one stored with it would jump back in the
      // timeline.
      message->timestamp = timestamp;
      peer.add_stream_message(message->to_stream_message());
    }
    return message;
  };
  resend(avc_header_, "resending avc sequence to peers");
  if (const auto metadata = resend(metadata_, "resending metadata to peers")) {
    report_stream_stats(*metadata);
  }
  resend(aac_header_, "resending aac sequence to peers");
}

}  // namespace kelo
