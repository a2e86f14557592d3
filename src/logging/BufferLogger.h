#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "logging/Logger.h"

namespace kelo {

// Joins lines into batches, each passed on at the highest level it contains.
//
// There is no timer: a batch leaves with the line that fills it or finds the interval over, or at
// destruction. A line that fills a batch by itself leaves alone, after the batch before it. The
// next logger is called under the lock, which keeps the batches in order.
class BufferLogger : public Logger {
 public:
  BufferLogger(std::shared_ptr<Logger> next, Clock::duration interval, size_t max_characters);
  ~BufferLogger() override;

  void log(LogLevel level, std::string_view line) override;
  // Passes the batch on at once.
  size_t end(Clock::time_point deadline) override;

 private:
  void _flush();

  const Clock::duration interval_;
  const size_t max_characters_;
  const std::shared_ptr<Logger> next_;
  Clock::time_point last_flush_ = Clock::now();
  LogLevel highest_level_ = LogLevel::kDebug;
  std::string buffer_;
  std::mutex mutex_;
};

}  // namespace kelo
