#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "logging/Format.h"
#include "logging/Logger.h"

namespace kelo {

// A logger that one thread may replace while others use it. The lock covers the copy and the swap
// only: a replaced logger is destroyed outside it, by whoever lets go last. At the process's end
// the handle lets go of its logger as whoever replaces it does, ending it first, so that what it
// drops there is told of as at any other ending.
class LoggerHandle {
 public:
  ~LoggerHandle();

  std::shared_ptr<Logger> load() const;
  void store(std::shared_ptr<Logger> logger) { exchange(std::move(logger)); }
  // Gives back the replaced logger, so that the caller chooses where it is let go of.
  std::shared_ptr<Logger> exchange(std::shared_ptr<Logger> logger);
  // Held across a fork, so that the child's copy of the lock is free.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Logger> logger_;
};

extern LoggerHandle g_logger;
extern std::atomic<bool> g_debugLoggingEnabled;

// Lays out the line around a finished message.
std::string log_line(LogLevel level, std::string_view file, unsigned line,
                     std::string_view message);
// And hands it to the logger.
inline void write_log_line(Logger& logger, LogLevel level, std::string_view file, unsigned line,
                           std::string_view message) {
  logger.log(level, log_line(level, file, line, message));
}

// Formats nothing unless the line is wanted.
template <typename... Args>
void log_message(LogLevel level, std::string_view file, unsigned line, const char* format,
                 const Args&... args) {
  if (level == LogLevel::kDebug && !g_debugLoggingEnabled) return;
  if (const auto logger = g_logger.load()) {
    write_log_line(*logger, level, file, line, safe_format(format, args...));
  }
}

// A text that knows where it was written.
struct LogText {
  LogText(const char* literal, const char* source = __builtin_FILE(),
          unsigned source_line = __builtin_LINE())
      : text(literal), path(source), line(source_line) {}

  // The source's bare name, which tells the files of one class apart: "Peer.pump" for
  // swarm/Peer.pump.cpp.
  std::string_view file() const;

  const char* text;
  const char* path;
  unsigned line;
};

template <typename... Args>
void log_debug(LogText format, const Args&... args) {
  if (!g_debugLoggingEnabled) return;
  log_message(LogLevel::kDebug, format.file(), format.line, format.text, args...);
}

template <typename... Args>
void log_info(LogText format, const Args&... args) {
  log_message(LogLevel::kInfo, format.file(), format.line, format.text, args...);
}

template <typename... Args>
void log_warning(LogText format, const Args&... args) {
  log_message(LogLevel::kWarning, format.file(), format.line, format.text, args...);
}

template <typename... Args>
void log_error(LogText format, const Args&... args) {
  log_message(LogLevel::kError, format.file(), format.line, format.text, args...);
}

}  // namespace kelo
