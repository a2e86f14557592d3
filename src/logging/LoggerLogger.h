#pragma once

#include <memory>
#include <vector>

#include "logging/Log.h"
#include "logging/Logger.h"

namespace kelo {

// Hands every line to several loggers, in order. The list is fixed at construction.
class LoggerLogger : public Logger {
 public:
  template <typename... Loggers>
  explicit LoggerLogger(std::shared_ptr<Loggers>... loggers) : loggers_{std::move(loggers)...} {}

  void log(LogLevel level, std::string_view line) override {
    for (const auto& logger : loggers_) logger->log(level, line);
  }
  // One after the other, each by the same deadline. The lines that one of them dropped are told of
  // to all, and those that hold nothing back, as the console and the file, write it.
  size_t end(Clock::time_point deadline) override {
    size_t dropped = 0;
    for (const auto& logger : loggers_) dropped += logger->end(deadline);
    if (dropped > 0) {
      const LogText note("dropped %u lines that could not be passed on before the end");
      write_log_line(*this, LogLevel::kWarning, note.file(), note.line,
                     safe_format(note.text, dropped));
    }
    return 0;
  }

 private:
  const std::vector<std::shared_ptr<Logger>> loggers_;
};

}  // namespace kelo
