#pragma once

#include <memory>
#include <vector>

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
  // One after the other, each by the same deadline.
  void end(Clock::time_point deadline) override {
    for (const auto& logger : loggers_) logger->end(deadline);
  }

 private:
  const std::vector<std::shared_ptr<Logger>> loggers_;
};

}  // namespace kelo
