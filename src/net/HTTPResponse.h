#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace kelo {

// Assembles an HTTP/1.1 response from the bytes as they arrive.
//
// It is strict: header names match exactly, and a response must state its length or be chunked.
class HTTPResponse {
 public:
  enum class Progress { kIncomplete, kComplete, kMalformed };

  // Not to be called again once the response is complete or malformed.
  Progress feed(std::string_view bytes);

  // 0 until the status line has been read.
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  bool _parse_headers(std::string_view block);
  Progress _take_body();
  Progress _take_chunks();

  std::string unread_;
  bool headers_parsed_ = false;
  int status_ = 0;
  std::unordered_map<std::string, std::string> headers_;
  std::string body_;
};

}  // namespace kelo
