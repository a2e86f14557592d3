#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/FileDescriptor.h"
#include "rtmp/RTMPMessage.h"

struct RTMP;
struct RTMPPacket;

namespace kelo {

// Whole RTMP messages to and from one client, safely and without ever waiting for it to read.
//
// librtmp does the handshake and reads the chunks, on one thread, from a blocking duplicate of the
// socket. It trusts the client, so each chunk's header is looked at before the library sees it.
// Writing is done here: any thread may send, and the lock guards what the socket has yet to take.
class RTMPLink {
 public:
  // The client has broken the rules of chunking.
  struct Violation : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // The form of a chunk's header.
  enum class Header : uint8_t { kFull, kNoStreamId, kTimestampOnly, kNone };

  static constexpr size_t kMaxUnfinishedBytes = 32 << 20;
  static constexpr size_t kMaxBacklog = 4 << 20;

  explicit RTMPLink(FileDescriptor socket);
  ~RTMPLink();

  // These three belong to the one thread that reads, and the first two block.
  bool handshake();
  // The body is valid until the next call. Gives nothing once the connection has ended.
  std::optional<RTMPMessage> read();
  bool ended_in_a_message() const { return read_failed_ || unfinished_bytes_ != 0; }

  // False when the client has gone, or is more than kMaxBacklog behind.
  bool send(const RTMPMessage& message, Header header);

  // Makes the reading thread, wherever it waits, find the connection ended.
  void shutdown();

  // For the reading thread: ends the connection once the client has read what it was sent and
  // hung up, or the time is up. Closed with input unread, it would be reset, and the client could
  // lose the last reply.
  void finish(std::chrono::milliseconds limit);

 private:
  struct BasicHeader {
    Header form;
    uint32_t chunk_stream;
  };

  bool _read_chunk();
  std::optional<BasicHeader> _peek_basic_header();
  std::optional<ByteSpan> _peek(size_t size);
  bool wait_for_socket();
  void _set_chunk_size(ByteSpan body);
  bool _flush();  // Needs the lock held.

  const FileDescriptor socket_;

  const std::unique_ptr<RTMP, void (*)(RTMP*)> reader_;
  const std::unique_ptr<RTMPPacket, void (*)(RTMPPacket*)> packet_;
  size_t unfinished_bytes_ = 0;  // Announced by the messages that are partly read.
  bool read_failed_ = false;

  std::mutex mutex_;
  Bytes backlog_;
};

}  // namespace kelo
