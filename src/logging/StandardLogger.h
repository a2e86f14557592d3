#pragma once

#include <cstdio>

#include "logging/Logger.h"

namespace kelo {

// Writes the line and a newline in one call, and flushes. A failure has nowhere to be reported.
void write_line(std::FILE* stream, std::string_view line);

// The console: INFO goes to standard output and every other level to standard error. Each line is
// one call of the C library, whose own lock on the stream keeps the lines of different threads
// apart; the logger holds no lock of its own while the console may wait.
class StandardLogger : public Logger {
 public:
  void log(LogLevel level, std::string_view line) override;
};

}  // namespace kelo
