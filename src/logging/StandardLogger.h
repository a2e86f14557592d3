#pragma once

#include <cstdio>

#include "logging/Logger.h"

namespace kelo {

// Writes the line and a newline in one call, and flushes. A failure has nowhere to be reported.
void write_line(std::FILE* stream, std::string_view line);

// The console: INFO goes to standard output and every other level to standard error. Each line is
// one write on the descriptor, past the C library's stream: a line that waits on a console that
// never drains then holds no lock that the host's own writes, or its exit, need. The lines of the
// engine's threads stay whole, each stream's under a lock of its own that only they take; a host's
// line reaches a pipe whole beside them if both fit the pipe's atomic size (PIPE_BUF, 4096 bytes).
// What the host still holds in its stream's buffer comes after the line.
class StandardLogger : public Logger {
 public:
  void log(LogLevel level, std::string_view line) override;
};

}  // namespace kelo
