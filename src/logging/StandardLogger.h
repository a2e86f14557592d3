#pragma once

#include <cstdio>

#include "logging/Logger.h"

namespace kelo {

// Writes the line and a newline in one call, and flushes. A failure has nowhere to be reported.
void write_line(std::FILE* stream, std::string_view line);

// The console: INFO goes to standard output and every other level to standard error.
//
// A host writes to the same console through its own C stream, which holds its text back in a
// buffer whenever the console is a file or a pipe, and lets it out in blocks that end anywhere. So
// a line is written under the lock of the host's stream: the host's text that is still held goes
// first, then the line, on the descriptor, and neither the host's writes nor its flushes break
// into it. More held text than a pipe surely takes at once (PIPE_BUF) is left to the host, on a
// console that may wait, and the line comes before it. The line takes that lock once the console
// has room, and holds it while the console takes what it is given at once. All its waiting, with
// the lock or without, ends after kStreamHoldLimit: a console still full by then gets the rest of
// the line past the host's stream, so that a line waiting on a console that never drains holds up
// neither the host's own writes nor its exit, which flushes the stream. Nor is a host thread that
// holds its stream that long waited for; the line then comes before what that host still holds.
//
// A non-blocking console is never waited for. When it is full a line is dropped whole; when it
// takes a line in part, the line is ended with a newline before anything else is written after it.
//
// The lines of the engine's threads stay whole, each stream's under a lock of its own that only
// they take.
class StandardLogger : public Logger {
 public:
  static constexpr std::chrono::milliseconds kStreamHoldLimit{1000};

  void log(LogLevel level, std::string_view line) override;
};

}  // namespace kelo
