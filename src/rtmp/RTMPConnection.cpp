/*
 * Runs one client on its own thread. _run calls _serve, which shakes hands and then gives each
 * message it reads to handle_packet, until the client goes, a handler fails or stop() is called.
 * stop() may come from another thread: it sets stopped_ and shuts the socket down, which wakes a
 * waiting read. At the end _run takes link and stream away under the lock and tells the factory
 * without it.
 */
#include "rtmp/RTMPConnection.h"

#include "base/ByteReader.h"
#include "logging/Log.h"

namespace kelo {
namespace {

// A client that has been refused a stream gets this long to read why and hang up.
constexpr auto kTimeToReadARefusal = 2s;

bool handle_user_control(ByteSpan body) {
  ByteReader reader(body);
  const uint16_t event = reader.u16();
  if (!reader.ok()) {
    log_error("invalid rtmp control packet");
    return false;
  }
  log_debug("received unknown rtmp control packet type %d", event);
  return true;
}

}  // namespace

// The link is there before the thread runs, so a stop() that comes early still shuts the socket.
RTMPConnection::RTMPConnection(FileDescriptor socket, std::shared_ptr<PeerFactory> factory)
    : factory_(std::move(factory)), link_(std::make_unique<RTMPLink>(std::move(socket))) {}

void RTMPConnection::_run() {
  std::unique_lock lock(mutex_);
  if (std::exchange(running_, true)) return;
  // Used without the lock from here on. That holds because nothing but the end of this method
  // releases the link.
  RTMPLink& link = *link_;
  lock.unlock();

  log_info("rtmp connection thread running");
  try {
    _serve(link);
  } catch (const std::exception& error) {
    log_error("error handling rtmp packet: %s", error.what());
  }

  lock.lock();
  link_.reset();
  // Moved to a local so that the stream, if this was its last owner, is destroyed after the lock
  // is released.
  const auto stream = std::move(stream_);
  lock.unlock();
  factory_->remove_delegate(shared_from_this());
  log_info("rtmp connection thread exiting");
}

void RTMPConnection::_serve(RTMPLink& link) {
  if (!link.handshake()) {
    log_error("rtmp handshake failed");
    return;
  }
  log_info("rtmp handshake successful");
  while (!_is_stopped()) {
    const auto message = link.read();
    if (!message) break;
    if (!handle_packet(*message)) {
      log_error("error handling rtmp packet");
      if (refused_) link.finish(kTimeToReadARefusal);
      return;
    }
  }
  // A player that closes with media unread resets the connection, and so cuts off its own goodbye.
  if (link.ended_in_a_message() && !_is_stopped() && !_is_player()) {
    log_error("error handling rtmp packet: connection ended in the middle of a message");
  }
}

void RTMPConnection::stop() {
  std::lock_guard lock(mutex_);
  _stop();
}

void RTMPConnection::_stop() {
  stopped_ = true;
  // Shuts the socket but keeps the link, which the connection's thread may be reading from.
  if (link_) link_->shutdown();
}

bool RTMPConnection::has_begun() const {
  std::lock_guard lock(mutex_);
  return stream_ != nullptr;
}

bool RTMPConnection::has_fallen_silent(std::chrono::milliseconds gap) const {
  std::lock_guard lock(mutex_);
  // Empty for a player, which therefore never counts as silent. With a gap of 10 s, media last
  // seen 12 s ago gives true.
  return last_media_ && std::chrono::steady_clock::now() - *last_media_ >= gap;
}

bool RTMPConnection::_is_stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::shared_ptr<Peer> RTMPConnection::_peer() const {
  std::unique_lock lock(mutex_);
  // The copy keeps the stream alive while peer() is called outside the lock, even if _close_stream
  // or _run lets go of it.
  const auto stream = stream_;
  lock.unlock();
  return stream ? stream->peer() : nullptr;
}

bool RTMPConnection::_is_player() const {
  const auto peer = _peer();
  return peer && !peer->is_source();
}

bool RTMPConnection::handle_packet(const Message& message) {
  if (message.body.empty()) return false;
  switch (message.type) {
    case RTMPType::kAcknowledgement: return true;
    case RTMPType::kUserControl: return handle_user_control(message.body);
    case RTMPType::kAudio:
    case RTMPType::kVideo:
    case RTMPType::kData: return _handle_media(message);
    case RTMPType::kCommand: return _handle_command(message.body, message.stream_id);
    case RTMPType::kAmf3Command:
      if (message.body.size() == 1) {
        log_error("invalid rtmp flex packet");
        return false;
      }
      // Behind its first byte it is an ordinary command.
      return _handle_command(message.body.subspan(1), message.stream_id);
    default:
      log_debug("received unknown rtmp packet type %d", static_cast<uint32_t>(message.type));
      return true;
  }
}

// Called for what an encoder has put into the stream and for what a player has been sent. A player
// gets the metadata once its picture has started, so that is what marks the start-up time.
void RTMPConnection::report_stream_stats(const Message& message) {
  if (!factory_->peer_samplers_enabled()) return;
  const auto peer = _peer();
  if (!peer) return;
  const auto is_due = [this](Throttle& report) {
    std::lock_guard lock(mutex_);
    return report.pass();
  };
  const auto publish_codec = [&](const char* name, int codec) {
    factory_->stat_channel()->publish(peer->verify_key(), peer->is_source(), name, "last", codec);
  };

  // The type is tested first, since pass() moves the deadline: a message uses up its own kind's
  // report and no other.
  if (message.type == RTMPType::kData && is_due(startup_report_)) {
    const double seconds = peer->is_source() ? 0 : to_seconds(peer->time_in_swarm());
    factory_->peer_event_channel()->publish(peer->verify_key(), peer->is_source(), "startup_time",
                                            seconds);
  } else if (message.type == RTMPType::kVideo && is_due(video_codec_report_)) {
    publish_codec("video_codec", VideoTag(message.body).codec);
  } else if (message.type == RTMPType::kAudio && is_due(audio_codec_report_)) {
    publish_codec("audio_codec", AudioTag(message.body).format);
  }
}

bool RTMPConnection::Throttle::pass() {
  const auto now = std::chrono::steady_clock::now();
  // next_ starts at the earliest time there is, so the first call passes. With a 15 s period, a
  // pass at 20 s allows the next at 35 s.
  if (now < next_) return false;
  next_ = now + period_;
  return true;
}

}  // namespace kelo
