#pragma once

#include <memory>

#include "logging/Logger.h"

namespace kelo {

// Passes on the lines of a minimum level and above.
class FilterLogger : public Logger {
 public:
  FilterLogger(std::shared_ptr<Logger> next, LogLevel minimum)
      : next_(std::move(next)), minimum_(minimum) {}

  void log(LogLevel level, std::string_view line) override {
    if (level >= minimum_) next_->log(level, line);
  }
  size_t end(Clock::time_point deadline) override { return next_->end(deadline); }

 private:
  const std::shared_ptr<Logger> next_;
  const LogLevel minimum_;
};

}  // namespace kelo
