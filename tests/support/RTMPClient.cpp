#include "support/RTMPClient.h"

#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "base/ByteReader.h"
#include "support/Helpers.h"
#include "support/Loopback.h"

namespace kelo {
namespace {

constexpr size_t kHandshakeSize = 1 + 2 * 1536;
constexpr uint32_t kExtended = 0xFFFFFF;

FileDescriptor connect_to(uint16_t port) {
  FileDescriptor socket(::socket(AF_INET, SOCK_STREAM, 0));
  const Endpoint server = loopback(port);
  if (::connect(socket.get(), server.data(), server.size()) != 0) {
    throw std::system_error(errno, std::system_category());
  }
  return socket;
}

// An onStatus whose object has only strings and numbers, as the server's have.
std::optional<RTMPClient::Status> parse_status(ByteSpan body) {
  const Bytes start = from_hex("02 0008 6f6e537461747573 00 0000000000000000 05 03");
  if (body.size() < start.size() || !std::equal(start.begin(), start.end(), body.begin())) {
    return std::nullopt;
  }
  ByteReader reader(body.subspan(start.size()));
  RTMPClient::Status status;
  while (reader.ok()) {
    const auto name = text_of(reader.bytes(reader.u16()));
    const uint8_t marker = reader.u8();
    if (name.empty() && marker == 0x09) return status;
    if (marker == 0x00) {
      reader.bytes(sizeof(double));
      continue;
    }
    if (marker != 0x02) break;
    std::string value(text_of(reader.bytes(reader.u16())));
    if (name == "level") status.level = std::move(value);
    if (name == "code") status.code = std::move(value);
    if (name == "description") status.description = std::move(value);
  }
  return std::nullopt;
}

}  // namespace

Bytes chunked(const RTMPMessage& message, size_t chunk_size) {
  ByteWriter out;
  out.u8(message.chunk_stream).u24(message.timestamp).u24(message.body.size());
  out.u8(static_cast<uint32_t>(message.type)).u32(swap_bytes(message.stream_id));
  for (size_t at = 0; at < message.body.size(); at += chunk_size) {
    if (at > 0) out.u8(0xC0 | message.chunk_stream);
    out.bytes(message.body.subspan(at, std::min(chunk_size, message.body.size() - at)));
  }
  return to_bytes(out);
}

Bytes command_chunks(const AmfWriter& body, uint32_t stream_id) {
  return chunked({RTMPType::kCommand, 3, stream_id, 0, body.view()});
}

Bytes connect_command(std::string_view application) {
  return command_chunks(AmfWriter()
                            .text("connect")
                            .number(1)
                            .begin_object()
                            .property("app", application)
                            .end_object());
}

Bytes create_stream_command() {
  return command_chunks(AmfWriter().text("createStream").number(2).null());
}

Bytes stream_command(std::string_view command, std::string_view name) {
  return command_chunks(AmfWriter().text(command).number(3).null().text(name), 1);
}

Bytes handshake_bytes() {
  Bytes bytes(kHandshakeSize, 9);
  bytes.front() = 3;
  return bytes;
}

RTMPClient::RTMPClient(FileDescriptor socket) : socket_(std::move(socket)) {
  const timeval limit{20, 0};
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

RTMPClient::RTMPClient(uint16_t port) : RTMPClient(connect_to(port)) {}

bool RTMPClient::handshake() {
  write(handshake_bytes());
  return read(kHandshakeSize).size() == kHandshakeSize;
}

bool RTMPClient::open_stream(std::string_view command, std::string_view name,
                             std::string_view tracker) {
  const auto status = request_stream(command, name, tracker);
  return status && status->code.ends_with(".Start");
}

std::optional<RTMPClient::Status> RTMPClient::request_stream(std::string_view command,
                                                             std::string_view name,
                                                             std::string_view tracker,
                                                             Microseconds pause) {
  std::this_thread::sleep_for(pause);
  if (!handshake()) return std::nullopt;
  for (const Bytes& step :
       {connect_command(tracker), create_stream_command(), stream_command(command, name)}) {
    std::this_thread::sleep_for(pause);
    write(step);
  }
  while (const auto reply = read_message()) {
    if (reply->type != RTMPType::kCommand) continue;
    if (auto status = parse_status(reply->body)) return status;
  }
  return std::nullopt;
}

void RTMPClient::write(ByteSpan bytes) {
  ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

bool RTMPClient::trickle(ByteSpan bytes, Microseconds gap) {
  for (const uint8_t byte : bytes) {
    write(ByteSpan(&byte, 1));
    pollfd readable{socket_.get(), POLLIN, 0};
    if (::poll(&readable, 1,
               static_cast<int>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(gap).count())) != 0)
      return true;
  }
  return false;
}

void RTMPClient::finish_writing() { ::shutdown(socket_.get(), SHUT_WR); }

Bytes RTMPClient::read(size_t size) {
  Bytes bytes(size);
  if (size == 0) return bytes;
  bytes.resize(std::max<ssize_t>(::recv(socket_.get(), bytes.data(), size, MSG_WAITALL), 0));
  return bytes;
}

// The server sends a message's chunks together, and only the two longest forms of header.
std::optional<RTMPClient::Message> RTMPClient::read_message() {
  const Bytes first = read(1);
  if (first.empty()) return std::nullopt;
  Message message{};
  message.chunk_stream = first[0] & 0x3F;
  const Bytes long_id = read(message.chunk_stream < 2 ? message.chunk_stream + 1 : 0);
  if (long_id.size() == 2) message.chunk_stream = 64 + long_id[0] + 256 * long_id[1];
  if (long_id.size() == 1) message.chunk_stream = 64 + long_id[0];

  const Bytes header = read(first[0] >> 6 == 0 ? 11 : 7);
  ByteReader fields(header);
  message.timestamp = fields.u24();
  const size_t size = fields.u24();
  message.type = RTMPType{fields.u8()};
  message.stream_id = swap_bytes(fields.u32());
  const size_t extension = message.timestamp == kExtended ? 4 : 0;
  if (extension != 0) message.timestamp = ByteReader(read(extension)).u32();

  while (message.body.size() < size) {
    if (!message.body.empty()) read(1 + long_id.size() + extension);
    const Bytes chunk = read(std::min<size_t>(128, size - message.body.size()));
    if (chunk.empty()) return std::nullopt;
    append(message.body, chunk);
  }
  return message;
}

bool RTMPClient::wait_for_hang_up() {
  std::array<char, 4096> discarded{};
  ssize_t size = 0;
  do {
    size = ::recv(socket_.get(), discarded.data(), discarded.size(), 0);
  } while (size > 0);
  return size == 0 || errno == ECONNRESET;
}

bool RTMPClient::is_quiet_for(Microseconds time) {
  pollfd readable{socket_.get(), POLLIN, 0};
  return ::poll(&readable, 1,
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(time).count())) == 0;
}

}  // namespace kelo
