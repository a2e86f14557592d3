#pragma once

#include <string_view>

namespace kelo {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

// A sink for finished log lines, which come without a newline. Any thread may call it at any time
// and with any lock held, so a logger calls nothing but other loggers.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(LogLevel level, std::string_view line) = 0;
};

}  // namespace kelo
