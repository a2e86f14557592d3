#pragma once

#include <thread>

#include "base/FileDescriptor.h"
#include "support/Helpers.h"

namespace kelo {

// A real HTTP server on the loopback address that records each request and gives one fixed answer.
// After an empty answer it keeps the client waiting.
class HTTPListener {
 public:
  explicit HTTPListener(uint16_t port,
                        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ~HTTPListener();

  Collected<std::string> requests;

 private:
  void _serve(const std::string& answer);

  const FileDescriptor socket_;
  std::thread thread_;
};

}  // namespace kelo
