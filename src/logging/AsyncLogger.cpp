#include "logging/AsyncLogger.h"

#include <algorithm>

#include "logging/Log.h"

namespace kelo {
namespace {

size_t line_count(std::string_view text) { return std::ranges::count(text, '\n') + 1; }

}  // namespace

AsyncLogger::AsyncLogger(std::shared_ptr<Logger> next, Clock::duration ending_limit,
                         Clock::duration retry_pause)
    : next_(std::move(next)),
      ending_limit_(ending_limit),
      retry_pause_(retry_pause),
      worker_([this] { _run(); }) {}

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
    _drop_beyond_the_bound();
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
  std::unique_lock lock(mutex_);
  while (true) {
    wake_up_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty() || (stopping_ && Clock::now() >= deadline_)) return;
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= entry.line.size();
    size_t untold = std::exchange(dropped_, 0);
    lock.unlock();
    const auto tried = Clock::now();
    const Delivery delivery = _pass_on(entry, untold);
    lock.lock();
    if (delivery == Delivery::kPassed) continue;
    _take_back(std::move(entry), delivery, untold);
    // Whoever ends the logger waits for it: the first failure shows the next logger down, and the
    // rest is dropped at once rather than tried in vain by the deadline.
    if (stopping_) return;
    _pause_until(lock, tried + retry_pause_);
  }
}

// The lines that were dropped came before the entry. The note goes first, and the entry is tried
// only once the note has been passed on, which leaves nothing untold.
Logger::Delivery AsyncLogger::_pass_on(const Entry& entry, size_t& untold) {
  if (untold > 0) {
    const LogText note("dropped %u lines that could not be passed on in time");
    const Delivery told = next_->deliver(
        LogLevel::kWarning,
        log_line(LogLevel::kWarning, note.file(), note.line, safe_format(note.text, untold)));
    // As though the entry had been refused: it has not been tried.
    if (told != Delivery::kPassed) return Delivery::kRefused;
    untold = 0;
  }
  return next_->deliver(entry.level, entry.line);
}

// Under the lock, after a try that did not get through. Lines still untold are told with the next.
void AsyncLogger::_take_back(Entry entry, Delivery delivery, size_t untold) {
  dropped_ += untold;
  if (delivery == Delivery::kLost) {
    dropped_ += line_count(entry.line);
    return;
  }
  queued_bytes_ += entry.line.size();
  queue_.push_front(std::move(entry));
  _drop_beyond_the_bound();
}

// Under the lock: the oldest lines go first.
void AsyncLogger::_drop_beyond_the_bound() {
  while (queued_bytes_ > kQueueLimit) {
    queued_bytes_ -= queue_.front().line.size();
    dropped_ += line_count(queue_.front().line);
    queue_.pop_front();
  }
}

// An ending cuts the pause short at once: what is queued is tried then, or never.
void AsyncLogger::_pause_until(std::unique_lock<std::mutex>& lock, Clock::time_point retry) {
  wake_up_.wait_until(lock, retry, [this] { return stopping_; });
}

}  // namespace kelo
