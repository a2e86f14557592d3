#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/FileDescriptor.h"
#include "base/Time.h"
#include "rtmp/Amf.h"
#include "rtmp/RTMPMessage.h"

namespace kelo {

// A message cut into chunks, on a chunk stream below 64.
Bytes chunked(const RTMPMessage& message, size_t chunk_size = 128);

Bytes command_chunks(const AmfWriter& body, uint32_t stream_id = 0);
Bytes connect_command(std::string_view application);
Bytes create_stream_command();
// "publish" or "play", on stream 1.
Bytes stream_command(std::string_view command, std::string_view name);

// Both of the client's parts, as an encoder that announces its version sends them.
Bytes handshake_bytes();

// A bare RTMP client, written without the server's code or librtmp's. Every read has a time limit.
class RTMPClient {
 public:
  struct Message {
    RTMPType type;
    uint32_t chunk_stream;
    uint32_t stream_id;
    uint32_t timestamp;
    Bytes body;
  };

  // What the server says of a stream in its onStatus.
  struct Status {
    std::string level;
    std::string code;
    std::string description;
  };

  explicit RTMPClient(FileDescriptor socket);
  explicit RTMPClient(uint16_t port);

  bool handshake();

  // The handshake and the three commands. True once the server has said that the stream starts.
  bool open_stream(std::string_view command, std::string_view name,
                   std::string_view tracker = "127.0.0.1");
  // The same, up to the server's first onStatus, if it sends one. A pause before each step, of the
  // handshake and the commands, is what a slow link or a slow player adds.
  std::optional<Status> request_stream(std::string_view command, std::string_view name,
                                       std::string_view tracker = "127.0.0.1",
                                       Microseconds pause = {});

  void write(ByteSpan bytes);
  // A byte at a time, `gap` apart. True if the server hangs up before the last.
  bool trickle(ByteSpan bytes, Microseconds gap);
  void finish_writing();

  // Fewer bytes, or no message, once the server has hung up.
  Bytes read(size_t size);
  std::optional<Message> read_message();

  // Discards what arrives until the server hangs up, and is false if it never does.
  bool wait_for_hang_up();
  // True if the server neither sends anything nor hangs up for that long.
  bool is_quiet_for(Microseconds time);

 private:
  FileDescriptor socket_;
};

}  // namespace kelo
