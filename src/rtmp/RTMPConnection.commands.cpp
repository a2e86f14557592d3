/*
 * Answers the AMF commands of a client. _handle_command decodes a body and picks a handler by its
 * first value. A connect leaves the tracker's address in tracker_, which a later publish or play
 * resolves before it asks the factory for a stream; the result goes into stream_, where the
 * engine's thread finds it too. A handler that returns false ends the connection. Replies are
 * built and sent with mutex_ held, while the factory is called with it free.
 */
#include <charconv>

#include "logging/Log.h"
#include "rtmp/RTMPConnection.h"

namespace kelo {
namespace {

// A command's values.
enum Position : size_t { kName, kTransactionId, kCommandObject, kStreamName };

constexpr uint32_t kControlChunkStream = 2;
constexpr uint32_t kCommandChunkStream = 3;
constexpr uint32_t kWindowSize = 2'500'000;
constexpr uint16_t kDefaultTrackerPort = 3000;

// A stream's name is 32 bytes in hexadecimal. A pair that does not begin with a digit gives 0.
std::optional<ByteArray<32>> parse_stream_name(const AmfValue& name) {
  // 32 bytes take 64 characters, and any other length gives nullopt. The zeros matter: from_chars
  // leaves its target as it was when it finds no digit.
  ByteArray<32> bytes{};
  if (!name.text || name.text->size() != 2 * bytes.size()) return std::nullopt;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char* pair = name.text->data() + 2 * i;
    std::from_chars(pair, pair + 2, bytes[i], 16);
  }
  return bytes;
}

// The message holds a view of the body and no copy, so the writer has to outlive the send.
RTMPMessage command(uint32_t stream_id, const AmfWriter& body) {
  return {RTMPType::kCommand, kCommandChunkStream, stream_id, 0, body.view()};
}

RTMPMessage control(RTMPType type, const ByteWriter& body) {
  return {type, kControlChunkStream, 0, 0, body.view()};
}

// Logs the error and gives the result that ends the connection.
bool refuse(LogText error) {
  log_error(error);
  return false;
}

}  // namespace

bool RTMPConnection::_handle_command(ByteSpan body, uint32_t stream_id) {
  log_debug("received rtmp invoke packet for stream %d", stream_id);
  // front() needs a byte to read, which handle_packet ensures by refusing empty bodies and
  // one-byte AMF3 commands.
  if (body.front() != kAmfStringMarker) return refuse("invalid rtmp invoke packet");
  const auto values = decode_amf(body);
  if (!values) return refuse("error decoding rtmp invoke packet");
  if (values->size() <= kTransactionId) return refuse("invalid rtmp invoke packet");

  const std::string name = values->at(kName).text.value_or("");
  const double transaction_id = values->at(kTransactionId).number.value_or(0);
  if (name == "connect") return _on_connect(*values, transaction_id);
  if (name == "createStream") return _on_create_stream(transaction_id);
  if (name == "publish") return _on_publish(*values, stream_id);
  if (name == "play") return _on_play(*values, stream_id);
  // closeStream ends any connection, while FCUnpublish and deleteStream count only if they name
  // what this client publishes. The result is still true: _close_stream has set stopped_, and the
  // loop in _serve ends on that.
  if (name == "closeStream" || _ends_publishing(name, *values)) {
    log_info("received rtmp %s message", name);
    _close_stream();
  } else {
    log_debug("received unknown invoke message '%s'", name);
  }
  return true;
}

bool RTMPConnection::_on_connect(const Values& values, double transaction_id) {
  log_info("received rtmp connect message");
  if (values.size() <= kCommandObject) return refuse("invalid rtmp connect message");
  std::string application;
  double object_encoding = 0;
  for (const AmfValue& property : values[kCommandObject].properties) {
    if (property.name == "app" && property.text) application = *property.text;
    if (property.name == "objectEncoding" && property.number) object_encoding = *property.number;
  }
  if (application.empty()) return refuse("missing app key in rtmp connect message");

  // The part before the first slash is the tracker: "host:3000/live" gives "host:3000". Without a
  // slash find() returns npos and the whole name is taken.
  tracker_ = application.substr(0, application.find('/'));
  std::lock_guard lock(mutex_);
  return _send_window_size() && send_connect_result(transaction_id, object_encoding);
}

bool RTMPConnection::_on_create_stream(double transaction_id) {
  log_info("received rtmp createStream message");
  std::lock_guard lock(mutex_);
  // Counting up first makes the first id 1, as 0 is the stream of the connection itself. The lock
  // is needed because play_message reads the id on the engine's thread.
  ++stream_id_;
  return send_create_stream_result(transaction_id);
}

bool RTMPConnection::_on_publish(const Values& values, uint32_t stream_id) {
  log_info("received rtmp publish message");
  if (values.size() <= kStreamName) return refuse("invalid rtmp publish message");
  const auto seed = parse_stream_name(values[kStreamName]);
  if (!seed) return refuse("invalid rtmp stream path (must be a private key seed)");
  const auto tracker = _tracker_for_new_stream();
  if (!tracker) return false;
  PeerFactory::Refusal refusal{};
  auto stream =
      factory_->create_source(*tracker, BatchSign::SignKey(*seed), shared_from_this(), &refusal);
  if (!stream) return _refuse_stream(stream_id, /*publish=*/true, refusal);

  publication_ = {*seed, stream_id};
  std::lock_guard lock(mutex_);
  stream_ = std::move(stream);
  // Starts the clock of has_fallen_silent at the publish, so that an encoder that never sends any
  // media is noticed too.
  last_media_ = std::chrono::steady_clock::now();
  send_on_status(stream_id, "NetStream.Publish.Start");
  return true;
}

bool RTMPConnection::_on_play(const Values& values, uint32_t stream_id) {
  log_info("received rtmp play message");
  if (values.size() <= kStreamName) return refuse("invalid rtmp play message");
  const auto key = parse_stream_name(values[kStreamName]);
  if (!key) return refuse("invalid rtmp stream path (must be a public key)");
  const auto tracker = _tracker_for_new_stream();
  if (!tracker) return false;
  PeerFactory::Refusal refusal{};
  auto stream =
      factory_->create_viewer(*tracker, BatchSign::VerifyKey{*key}, shared_from_this(), &refusal);
  if (!stream) return _refuse_stream(stream_id, /*publish=*/false, refusal);

  // Held from the store to the last send: play_message takes the same lock, so no media can get
  // ahead of the two messages that announce the stream.
  std::lock_guard lock(mutex_);
  stream_ = std::move(stream);
  _send_stream_event(StreamEvent::kStreamBegin, stream_id);
  send_on_status(stream_id, "NetStream.Play.Start");
  return true;
}

// An encoder that stops says so with these, and may stay connected to publish anew.
bool RTMPConnection::_ends_publishing(const std::string& name, const Values& values) const {
  if (!publication_ || values.size() <= kStreamName) return false;
  const AmfValue& stream = values[kStreamName];
  if (name == "FCUnpublish") return parse_stream_name(stream) == publication_->seed;
  // The id comes as an AMF number, so 1.0 matches stream 1; a missing number matches none.
  if (name == "deleteStream") return stream.number == publication_->stream_id;
  return false;
}

// The stream is let go before the client is hung up on, so that one who publishes anew as soon as
// this connection has gone finds the stream free.
void RTMPConnection::_close_stream() {
  // Moving the pointer out makes _peer() return null at once. The lock is released before the
  // factory is called, and also because stop() takes it again and would deadlock.
  std::unique_lock lock(mutex_);
  const auto stream = std::move(stream_);
  last_media_.reset();
  lock.unlock();
  if (stream) factory_->remove_delegate(shared_from_this());
  stop();
}

// A connection has one try at a stream.
std::optional<Endpoint> RTMPConnection::_tracker_for_new_stream() {
  // The flag is set before the tracker is resolved, so a failed lookup uses up the try as well.
  if (std::exchange(has_stream_, true)) {
    log_error("stream peer already exists");
    return std::nullopt;
  }
  ErrorCode error;
  Endpoint tracker = resolve_endpoint(tracker_, error);
  if (error) {
    log_error("error resolving tracker (%s): %d", tracker_, error);
    return std::nullopt;
  }
  if (tracker.port() == 0) tracker.port(kDefaultTrackerPort);
  return tracker;
}

// Tells the client why, as players and encoders expect, before the connection ends. A second
// encoder is refused rather than let take over: the stream would splice two encoders' timelines,
// and two that share a key would each throw the other off as it reconnects.
bool RTMPConnection::_refuse_stream(uint32_t stream_id, bool publish,
                                    PeerFactory::Refusal refusal) {
  using enum PeerFactory::Refusal;
  const char* code = publish ? "NetStream.Publish.Failed" : "NetStream.Play.Failed";
  const char* description = "The stream could not be started.";
  if (refusal == kHasPublisher) {
    log_error("refusing a second publisher of the stream");
    code = "NetStream.Publish.BadName";
    description = "The stream already has a publisher.";
  } else {
    if (publish) {
      log_error("error creating source for rtmp stream");
    } else {
      log_error("error creating viewer for rtmp stream");
    }
    if (refusal == kNoFreePort) description = "No UDP port of the server's range is free.";
  }
  std::lock_guard lock(mutex_);
  // Holds whether the message could be sent or queued. If it could not, _serve hangs up without
  // giving the client time to read.
  refused_ = send_on_status(stream_id, code, "error", description);
  return false;
}

bool RTMPConnection::send_connect_result(double transaction_id, double object_encoding) {
  AmfWriter body;
  // The client matches a reply to its request by the transaction id, so it goes back unchanged.
  body.text("_result").number(transaction_id);
  body.begin_object().property("fmsVer", "kelo/0,0,0").end_object();
  body.begin_object()
      .property("level", "status")
      .property("code", "NetConnection.Connect.Success")
      .property("description", "Connection succeeded.")
      .property("objectEncoding", object_encoding)
      .end_object();
  return _send(command(0, body), Header::kNoStreamId);
}

bool RTMPConnection::send_create_stream_result(double transaction_id) {
  AmfWriter body;
  body.text("_result").number(transaction_id).null().number(stream_id_);
  return _send(command(0, body), Header::kNoStreamId);
}

bool RTMPConnection::send_on_status(uint32_t stream_id, const char* code, const char* level,
                                    const char* description) {
  AmfWriter body;
  body.text("onStatus").number(0).null();
  body.begin_object()
      .property("level", level)
      .property("code", code)
      .property("description", description)
      .end_object();
  return _send(command(stream_id, body), Header::kFull);
}

bool RTMPConnection::_send_window_size() {
  // The temporary writer lives until the end of this full expression, so the view in the message
  // holds through the send.
  return _send(control(RTMPType::kWindowAcknowledgementSize, ByteWriter().u32(kWindowSize)),
               Header::kFull);
}

bool RTMPConnection::_send_stream_event(StreamEvent event, uint32_t stream_id) {
  ByteWriter body;
  // Two bytes of event, then four of stream id: kStreamDry on stream 1 is 00 02 00 00 00 01.
  body.u16(static_cast<uint16_t>(event)).u32(stream_id);
  return _send(control(RTMPType::kUserControl, body), Header::kNoStreamId);
}

bool RTMPConnection::_send(const Message& message, Header header) {
  // link_ is null once _run has finished, and that counts as a failed send. What the socket will
  // not take is queued rather than waited for, so the lock may be held.
  return link_ && link_->send(message, header);
}

}  // namespace kelo
