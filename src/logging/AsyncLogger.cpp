#include "logging/AsyncLogger.h"

#include <algorithm>

#include "logging/Log.h"

namespace kelo {
namespace {

size_t line_count(std::string_view text) { return std::ranges::count(text, '\n') + 1; }

}  // namespace

AsyncLogger::AsyncLogger(std::shared_ptr<Logger> next, Clock::duration ending_limit)
    : next_(std::move(next)), ending_limit_(ending_limit), worker_([this] { _run(); }) {}

AsyncLogger::~AsyncLogger() {
  end(Clock::now() + ending_limit_);
  // In case an earlier end was cut short by an exception.
  if (worker_.joinable()) worker_.join();
}

void AsyncLogger::log(LogLevel level, std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    // Nobody would pass it on.
    if (stopping_) return;
    // It would push every other line out before it went itself.
    if (line.size() > kQueueLimit) {
      dropped_ += line_count(line);
      return;
    }
    queue_.push_back({level, std::string(line)});
    queued_bytes_ += line.size();
    while (queued_bytes_ > kQueueLimit) {
      queued_bytes_ -= queue_.front().line.size();
      dropped_ += line_count(queue_.front().line);
      queue_.pop_front();
    }
  }
  wake_up_.notify_one();
}

// Only the first call waits, joins the worker and counts what was dropped. A later call from
// another thread may bring the deadline forward, which cuts the first one short.
size_t AsyncLogger::end(Clock::time_point deadline) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && deadline_ <= deadline) return 0;
    first = !std::exchange(stopping_, true);
    deadline_ = deadline;
  }
  wake_up_.notify_one();
  size_t dropped = next_->end(deadline);
  if (!first) return dropped;
  worker_.join();
  std::lock_guard lock(mutex_);
  dropped += std::exchange(dropped_, 0);
  for (const Entry& entry : queue_) dropped += line_count(entry.line);
  queue_.clear();
  queued_bytes_ = 0;
  return dropped;
}

void AsyncLogger::_run() {
  while (true) {
    std::unique_lock lock(mutex_);
    wake_up_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty() || (stopping_ && Clock::now() >= deadline_)) return;
    const Entry entry = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= entry.line.size();
    const size_t dropped = std::exchange(dropped_, 0);
    lock.unlock();
    _pass_on(entry, dropped);
  }
}

// The lines that were dropped came before the entry.
void AsyncLogger::_pass_on(const Entry& entry, size_t dropped) {
  if (dropped > 0) {
    const LogText note("dropped %u lines that could not be passed on in time");
    write_log_line(*next_, LogLevel::kWarning, note.file(), note.line,
                   safe_format(note.text, dropped));
  }
  next_->log(entry.level, entry.line);
}

}  // namespace kelo
