#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace kelo {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

// A sink for finished log lines, which come without a newline. Any thread may call it at any time
// and with any lock held, so a logger calls nothing but other loggers.
class Logger {
 public:
  using Clock = std::chrono::steady_clock;

  // What became of a line that was handed on.
  enum class Delivery {
    kPassed,   // Passed on, or perhaps so: a post sent in full but unanswered may have arrived.
    kLost,     // Tried and failed: before anything of it went out, or as its receiver said.
    kRefused,  // Not tried, for want of what it takes; it may be handed on again later.
  };

  virtual ~Logger() = default;
  virtual void log(LogLevel level, std::string_view line) = 0;
  // As log, for whoever would keep or count what does not get through.
  virtual Delivery deliver(LogLevel level, std::string_view line) {
    log(level, line);
    return Delivery::kPassed;
  }

  // Passes on what the logger still holds back and returns once that is done, or at the deadline,
  // when what is left is dropped. Whoever lets go of a chain ends it first, so that the last copy,
  // which may be an engine thread's, goes at once. A logger that would have to hold back a line
  // that comes later drops it; one that holds nothing back has nothing to do. Another thread may
  // end the logger again by an earlier deadline, which then holds for both. Returns how many lines
  // were dropped without a word, so that whoever ends the logger may say so where it can.
  virtual size_t end(Clock::time_point /*deadline*/) { return 0; }
};

}  // namespace kelo
