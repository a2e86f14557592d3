#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace kelo {

// Assembles an HTTP/1.1 response from the bytes as they arrive.
//
// It is strict: header names match exactly, and a response must state its length or be chunked.
// It is small: no caller needs more than a status line and a short error, so a head or a body
// beyond its bound ends the response, however the server meant it. The body's bound counts its
// bytes as they arrive, chunk framing included.
class HTTPResponse {
 public:
  enum class Progress { kIncomplete, kComplete, kMalformed, kTooLarge };

  static constexpr size_t kMaxHeadSize = 64 * 1024;
  static constexpr size_t kMaxBodySize = 1024 * 1024;

  // Not to be called again once the response is complete, malformed or too large.
  Progress feed(std::string_view bytes);

  // 0 until the status line has been read.
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  size_t _find_unread(std::string_view text);
  Progress _take_head();
  bool _parse_headers(std::string_view block);
  Progress _take_body();
  Progress _take_chunks();
  void _drop_unread(size_t size);

  std::string unread_;
  // The unread bytes before this hold no start of what was last looked for.
  size_t searched_ = 0;
  // The bytes of the body that have been taken from the unread ones.
  size_t body_taken_ = 0;
  bool headers_parsed_ = false;
  int status_ = 0;
  std::unordered_map<std::string, std::string> headers_;
  std::string body_;
};

}  // namespace kelo
