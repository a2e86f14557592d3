#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logging/Logger.h"

namespace kelo {

// Passes lines on from a thread of its own, so that a slow logger delays nobody.
//
// What waits is bounded: past a mebibyte of lines the oldest go, and the next line passed on says
// how many. A line larger than the bound is dropped as it comes, costing no other. A line that the
// next logger lost is counted as dropped too; one that it refused goes back to the head of the
// queue. After either, the next try waits until a retry pause has passed since this one began, as
// long as a post that runs out of time takes. Ending passes on what is queued until the deadline
// and drops the rest, which it counts; the next logger is ended with the same deadline, so that a
// line on its way is cut off there too. An ending does not wait out the pause: it tries at once,
// and the first failure ends it, since its caller waits and a second try would fare no better. A
// logger let go of unended ends itself within its ending limit. A batch counts for the lines it
// holds, one more than its newlines. The lock guards the queue and the stop.
class AsyncLogger : public Logger {
 public:
  // As long as one post to the remote service may take.
  static constexpr Clock::duration kEndingLimit = std::chrono::seconds(10);
  static constexpr Clock::duration kRetryPause = std::chrono::seconds(10);
  static constexpr size_t kQueueLimit = size_t{1} << 20;  // In bytes of lines.

  explicit AsyncLogger(std::shared_ptr<Logger> next, Clock::duration ending_limit = kEndingLimit,
                       Clock::duration retry_pause = kRetryPause);
  ~AsyncLogger() override;

  void log(LogLevel level, std::string_view line) override;
  // Returns the lines dropped at the end, and those dropped before that no line told of.
  size_t end(Clock::time_point deadline) override;

 private:
  struct Entry {
    LogLevel level;
    std::string line;
  };

  void _run();
  Delivery _pass_on(const Entry& entry, size_t& untold);
  void _take_back(Entry entry, Delivery delivery, size_t untold);
  void _drop_beyond_the_bound();
  void _pause_until(std::unique_lock<std::mutex>& lock, Clock::time_point retry);

  const std::shared_ptr<Logger> next_;
  const Clock::duration ending_limit_;
  const Clock::duration retry_pause_;
  std::mutex mutex_;
  std::condition_variable wake_up_;
  bool stopping_ = false;
  Clock::time_point deadline_;
  std::deque<Entry> queue_;
  size_t queued_bytes_ = 0;
  size_t dropped_ = 0;  // Lines dropped since the last that was passed on.
  std::thread worker_;
};

}  // namespace kelo
