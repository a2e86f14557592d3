#include "logging/AsyncLogger.h"

namespace kelo {

AsyncLogger::AsyncLogger(std::shared_ptr<Logger> next)
    : next_(std::move(next)), worker_([this] { _run(); }) {}

AsyncLogger::~AsyncLogger() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_up_.notify_one();
  worker_.join();
}

void AsyncLogger::log(LogLevel level, std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({level, std::string(line)});
  }
  wake_up_.notify_one();
}

void AsyncLogger::_run() {
  while (true) {
    std::unique_lock lock(mutex_);
    wake_up_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    const Entry entry = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    next_->log(entry.level, entry.line);
  }
}

}  // namespace kelo
