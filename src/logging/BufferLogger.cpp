#include "logging/BufferLogger.h"

#include <algorithm>

namespace kelo {

BufferLogger::BufferLogger(std::shared_ptr<Logger> next, Clock::duration interval,
                           size_t max_characters)
    : interval_(interval), max_characters_(max_characters), next_(std::move(next)) {}

BufferLogger::~BufferLogger() {
  if (!buffer_.empty()) next_->log(highest_level_, buffer_);
}

// A line that fills a batch by itself goes alone, so that the lines before it do not share its fate
// where a batch that large is dropped.
void BufferLogger::log(LogLevel level, std::string_view line) {
  std::lock_guard lock(mutex_);
  if (line.size() >= max_characters_ && !buffer_.empty()) _flush();
  if (!buffer_.empty()) buffer_ += '\n';
  buffer_ += line;
  highest_level_ = std::max(highest_level_, level);

  const auto now = Clock::now();
  if (buffer_.size() < max_characters_ && now < last_flush_ + interval_) return;
  _flush();
  last_flush_ = now;
}

// Without the lock while the next logger ends, which may take a while: those who log meanwhile
// must not wait for it.
size_t BufferLogger::end(Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    if (!buffer_.empty()) _flush();
  }
  return next_->end(deadline);
}

void BufferLogger::_flush() {
  next_->log(highest_level_, buffer_);
  buffer_.clear();
  highest_level_ = LogLevel::kDebug;
}

}  // namespace kelo
