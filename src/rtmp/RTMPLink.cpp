#include "rtmp/RTMPLink.h"

#include <fcntl.h>
#include <librtmp/log.h>
#include <librtmp/rtmp.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <array>
#include <csignal>
#include <cstring>

#include "base/ByteReader.h"
#include "logging/Log.h"
#include "net/Endpoint.h"

// Beyond its published calls, this file relies on these insides of librtmp, as they are in the one
// snapshot of the library that CMakeLists.txt accepts:
// - the layout of RTMP, which is allocated here, and of RTMPPacket;
// - the socket buffer m_sb, whose descriptor and bytes (sb_socket, sb_buf, sb_start, sb_size) are
//   set, peeked at and refilled with RTMPSockBuf_Fill;
// - the table of incoming chunk streams (m_vecChannelsIn, m_channelsAllocatedIn), whose packet
//   holds the body of a message that is partly read, and the incoming chunk size m_inChunkSize;
// - that a failed RTMP_ReadPacket frees the body of a message that is partly read;
// - that RTMP_Serve insists on a signed handshake from a client that gives a version, and closes
//   its descriptor on any failure.

namespace kelo {
namespace {

using Header = RTMPLink::Header;

// The client opens with one byte for the kind of handshake, then a time, a version and noise.
constexpr uint8_t kPlainHandshake = 3;
constexpr size_t kClientVersionOffset = 5;
constexpr size_t kClientVersionSize = 4;

// A basic header is the header's form in two bits and a chunk stream id in six. The ids 0 and 1
// announce one or two more bytes, which hold the id less kFirstLongId, low byte first.
constexpr int kFormShift = 6;
constexpr uint32_t kFirstLongId = 1 << kFormShift;

constexpr uint32_t kExtendedTimestamp = 0xFFFFFF;
constexpr size_t kOutgoingChunkSize = 128;
constexpr uint32_t kMaxChunkSize = 0x7FFFFFFF;

// What a send leaves over goes out with the next one, or else at the latest after this long.
constexpr int kFlushPeriodMilliseconds = 200;

void discard_rtmp_log(int /*level*/, const char* /*format*/, va_list /*arguments*/) {}

RTMP* new_reader() {
  // Both calls set up state that the whole library shares.
  static std::mutex mutex;
  [[maybe_unused]] static const bool silenced = (RTMP_LogSetCallback(discard_rtmp_log), true);
  auto reader = std::make_unique<RTMP>();
  std::lock_guard lock(mutex);
  RTMP_Init(reader.get());
  return reader.release();
}

void delete_reader(RTMP* reader) {
  RTMP_Close(reader);
  delete reader;
}

void delete_packet(RTMPPacket* packet) {
  RTMPPacket_Free(packet);
  delete packet;
}

// The library's own sends, which are the handshake's, raise it when the client has gone.
void block_broken_pipe_signal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

ByteWriter chunk_header(const RTMPMessage& message, Header form) {
  ByteWriter header;
  const uint32_t form_bits = static_cast<uint32_t>(form) << kFormShift;
  const uint32_t long_id = message.chunk_stream - kFirstLongId;
  if (message.chunk_stream < kFirstLongId) {
    header.u8(form_bits | message.chunk_stream);
  } else if (long_id <= UINT8_MAX) {
    header.u8(form_bits).u8(long_id);
  } else {
    header.u8(form_bits | 1).u8(long_id).u8(long_id >> 8);
  }
  if (form != Header::kNone) header.u24(std::min(message.timestamp, kExtendedTimestamp));
  if (form <= Header::kNoStreamId) {
    header.u24(message.body.size()).u8(static_cast<uint32_t>(message.type));
  }
  if (form == Header::kFull) header.u32(swap_bytes(message.stream_id));
  if (message.timestamp >= kExtendedTimestamp) header.u32(message.timestamp);
  return header;
}

void append_chunks(Bytes& out, const RTMPMessage& message, Header form) {
  const ByteWriter continuation = chunk_header(message, Header::kNone);
  append(out, chunk_header(message, form));
  ByteReader body(message.body);
  while (true) {
    append(out, body.bytes(std::min(body.remaining(), kOutgoingChunkSize)));
    if (body.remaining() == 0) return;
    append(out, continuation);
  }
}

}  // namespace

RTMPLink::RTMPLink(FileDescriptor socket)
    : socket_(std::move(socket)),
      reader_(new_reader(), delete_reader),
      packet_(new RTMPPacket(), delete_packet) {
  const int on = 1;
  ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Hangs up on the client also where someone else, such as a child process, holds a copy of the
// socket, which a close alone would leave connected.
RTMPLink::~RTMPLink() { shutdown(); }

bool RTMPLink::handshake() {
  block_broken_pipe_signal();
  // The library closes its descriptor on any failure, while other threads may be sending on ours.
  reader_->m_sb.sb_socket = ::fcntl(socket_.get(), F_DUPFD_CLOEXEC, 0);
  if (reader_->m_sb.sb_socket < 0) {
    log_error("error duplicating socket handle (errno = %d)", int{errno});
    return false;
  }
  if (!set_non_blocking(socket_.get(), false)) {
    log_error("couldn't set rtmp socket to blocking");
    return false;
  }

  const auto opening = _peek(kClientVersionOffset + kClientVersionSize);
  if (!opening || opening->front() != kPlainHandshake) return false;
  // A version makes the library insist on a signed handshake, which encoders do not complete.
  std::memset(reader_->m_sb.sb_start + kClientVersionOffset, 0, kClientVersionSize);
  return RTMP_Serve(reader_.get()) != FALSE;
}

std::optional<RTMPMessage> RTMPLink::read() {
  while (_read_chunk()) {
    if (!RTMPPacket_IsReady(packet_)) continue;
    const RTMPMessage message{RTMPType{packet_->m_packetType},
                              static_cast<uint32_t>(packet_->m_nChannel),
                              static_cast<uint32_t>(packet_->m_nInfoField2), packet_->m_nTimeStamp,
                              bytes_of({packet_->m_body, packet_->m_nBodySize})};
    if (message.type != RTMPType::kSetChunkSize) return message;
    _set_chunk_size(message.body);
  }
  return std::nullopt;
}

// The library keeps the last header of each chunk stream and, while a message is unfinished, its
// body. It hands the body over in packet_ with the last chunk.
bool RTMPLink::_read_chunk() {
  RTMPPacket_Free(packet_.get());
  *packet_ = {};
  const auto header = _peek_basic_header();
  if (!header) return false;

  const bool in_table = static_cast<int>(header->chunk_stream) < reader_->m_channelsAllocatedIn;
  const RTMPPacket* previous = in_table ? reader_->m_vecChannelsIn[header->chunk_stream] : nullptr;
  const bool continues = previous && previous->m_body;
  if (continues && header->form != Header::kNone) {
    throw Violation("new header in the middle of a message");
  }
  if (!previous && header->form > Header::kNoStreamId) {
    throw Violation("chunk stream begins without a header");
  }

  if (RTMP_ReadPacket(reader_.get(), packet_.get()) == FALSE) {
    if (continues) packet_->m_body = nullptr;  // Still the library's, which has freed it.
    read_failed_ = true;
    return false;
  }
  if (!continues) unfinished_bytes_ += packet_->m_nBodySize;
  if (RTMPPacket_IsReady(packet_)) unfinished_bytes_ -= packet_->m_nBodySize;
  if (unfinished_bytes_ > kMaxUnfinishedBytes) throw Violation("too many unfinished messages");
  return true;
}

std::optional<RTMPLink::BasicHeader> RTMPLink::_peek_basic_header() {
  auto bytes = _peek(1);
  if (!bytes) return std::nullopt;
  const Header form{static_cast<uint8_t>(bytes->front() >> kFormShift)};
  const uint32_t id = bytes->front() % kFirstLongId;
  if (id > 1) return BasicHeader{form, id};

  bytes = _peek(2 + id);
  if (!bytes) return std::nullopt;
  ByteReader long_id(bytes->subspan(1));
  const uint32_t low = long_id.u8();
  return BasicHeader{form, kFirstLongId + low + (long_id.u8() << 8)};
}

// The next bytes in the library's buffer, which is filled until it has that many.
std::optional<ByteSpan> RTMPLink::_peek(size_t size) {
  RTMPSockBuf& buffer = reader_->m_sb;
  while (static_cast<size_t>(buffer.sb_size) < size) {
    if (buffer.sb_size > 0) std::memmove(buffer.sb_buf, buffer.sb_start, buffer.sb_size);
    buffer.sb_start = buffer.sb_buf;
    if (!wait_for_socket() || RTMPSockBuf_Fill(&buffer) <= 0) return std::nullopt;
  }
  return bytes_of({buffer.sb_start, size});
}

// Waits until there is something to read, and works off the backlog meanwhile.
bool RTMPLink::wait_for_socket() {
  while (true) {
    pollfd wanted{socket_.get(), POLLIN, 0};
    {
      std::lock_guard lock(mutex_);
      if (!_flush()) return false;
      if (!backlog_.empty()) wanted.events |= POLLOUT;
    }
    if (::poll(&wanted, 1, kFlushPeriodMilliseconds) < 0 && errno != EINTR) {
      log_error("error waiting on rtmp socket (errno = %d)", int{errno});
      return false;
    }
    if ((wanted.revents & ~POLLOUT) != 0) return true;
  }
}

void RTMPLink::_set_chunk_size(ByteSpan body) {
  const uint32_t size = ByteReader(body).u32();
  if (size == 0 || size > kMaxChunkSize) throw Violation("invalid chunk size");
  reader_->m_inChunkSize = static_cast<int>(size);
}

bool RTMPLink::send(const RTMPMessage& message, Header header) {
  std::lock_guard lock(mutex_);
  if (backlog_.size() > kMaxBacklog) return false;
  append_chunks(backlog_, message, header);
  return _flush();
}

bool RTMPLink::_flush() {
  if (backlog_.empty()) return true;
  const ssize_t sent =
      ::send(socket_.get(), backlog_.data(), backlog_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) return errno == EAGAIN;
  backlog_.erase(backlog_.begin(), backlog_.begin() + sent);
  return true;
}

void RTMPLink::shutdown() { ::shutdown(socket_.get(), SHUT_RDWR); }

void RTMPLink::finish(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool writing = true;
  std::array<char, 4096> discarded{};
  while (true) {
    pollfd wanted{socket_.get(), POLLIN, 0};
    if (writing) {
      std::lock_guard lock(mutex_);
      if (!_flush()) return;
      if (!backlog_.empty()) wanted.events |= POLLOUT;
    }
    if (writing && (wanted.events & POLLOUT) == 0) {
      ::shutdown(socket_.get(), SHUT_WR);
      writing = false;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&wanted, 1, static_cast<int>(left.count())) < 0) return;
    if ((wanted.revents & ~POLLOUT) == 0) continue;
    const ssize_t size = ::recv(socket_.get(), discarded.data(), discarded.size(), MSG_DONTWAIT);
    if (size == 0 || (size < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

}  // namespace kelo
