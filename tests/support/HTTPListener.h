#pragma once

#include <thread>

#include "base/FileDescriptor.h"
#include "support/Helpers.h"

namespace kelo {

// A real HTTP server on the loopback address that records each request and gives one fixed answer.
// After an empty answer it keeps the client waiting. Given a tail, it follows its answer with the
// tail again and again, and serves no one else until the client has gone.
class HTTPListener {
 public:
  explicit HTTPListener(uint16_t port,
                        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                        std::string endless_tail = "");
  ~HTTPListener();

  Collected<std::string> requests;

 private:
  void _serve(const std::string& answer, const std::string& endless_tail);

  const FileDescriptor socket_;
  std::thread thread_;
};

}  // namespace kelo
