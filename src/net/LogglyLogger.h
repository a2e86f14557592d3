#pragma once

#include <string>

#include "logging/Logger.h"

namespace kelo {

// Posts each text to the remote log service and waits for the answer, so it belongs behind an
// AsyncLogger. A post that fails is lost.
class LogglyLogger : public Logger {
 public:
  // Without a host or a token nothing is posted. A tag, if any, leads each post on its own line.
  LogglyLogger(std::string host, std::string token, std::string tag);

  void log(LogLevel level, std::string_view text) override;

 private:
  const std::string host_;
  const std::string token_;
  const std::string tag_;
};

}  // namespace kelo
