#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "logging/Logger.h"

namespace kelo {

class HTTPRequest;

// Posts each text to the remote log service and waits for the answer, so it belongs behind an
// AsyncLogger. A post that fails is lost; it is refused when no lookup of the host could start, and
// lost when it failed before it was sent in full or the service answered it with a server error.
//
// Once ended, a post ends by the deadline, and none starts after it. The lock guards the deadline
// and the post on its way, which may thus be cut off from another thread.
class LogglyLogger : public Logger {
 public:
  // Without a host or a token nothing is posted. A tag, if any, leads each post on its own line.
  LogglyLogger(std::string host, std::string token, std::string tag);

  void log(LogLevel level, std::string_view text) override { deliver(level, text); }
  Delivery deliver(LogLevel level, std::string_view text) override;
  size_t end(Clock::time_point deadline) override;

 private:
  Delivery _post(const std::string& body);

  const std::string host_;
  const std::string token_;
  const std::string tag_;
  std::mutex mutex_;
  std::optional<Clock::time_point> deadline_;
  HTTPRequest* posting_ = nullptr;
};

}  // namespace kelo
