#pragma once

#include <cstdio>
#include <mutex>

#include "logging/Logger.h"

namespace kelo {

// Writes the line and a newline, and flushes. A failure has nowhere to be reported.
void write_line(std::FILE* stream, std::string_view line);

// The console: INFO goes to standard output and every other level to standard error. The lock keeps
// the lines of different threads apart.
class StandardLogger : public Logger {
 public:
  void log(LogLevel level, std::string_view line) override;

 private:
  std::mutex mutex_;
};

}  // namespace kelo
