#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logging/Logger.h"

namespace kelo {

// Passes lines on from a thread of its own, so that a slow logger delays nobody. Destruction waits
// until every queued line has been passed on. The lock guards the queue and the stop flag.
class AsyncLogger : public Logger {
 public:
  explicit AsyncLogger(std::shared_ptr<Logger> next);
  ~AsyncLogger() override;

  void log(LogLevel level, std::string_view line) override;

 private:
  struct Entry {
    LogLevel level;
    std::string line;
  };

  void _run();

  const std::shared_ptr<Logger> next_;
  std::mutex mutex_;
  std::condition_variable wake_up_;
  bool stopping_ = false;
  std::deque<Entry> queue_;
  std::thread worker_;
};

}  // namespace kelo
