#include "net/EventLoop.h"

#include <boost/asio/executor_work_guard.hpp>

namespace kelo {

void EventLoop::start(std::shared_ptr<void> owner) {
  thread_ = std::thread([this, owner = std::move(owner)] { _run(); });
}

// In the child of a fork, the handle of a thread from before it may even name one of the child's
// own threads, so it is let go of untouched. Nor is the context stopped there: that takes its lock,
// which the parent's thread may have held as it forked, and wakes the queue that the two share.
void EventLoop::stop() {
  if (is_inherited()) {
    if (thread_.joinable()) new std::thread(std::move(thread_));
    return;
  }
  context_.stop();
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  if (thread_.joinable()) thread_.join();
}

void EventLoop::_run() {
  const auto here = [this](const char* format) { return LogText(format, name_.path, name_.line); };
  const auto keep_running = boost::asio::make_work_guard(context_);
  log_info(here("starting %s worker thread"), name_.text);
  while (!context_.stopped()) {
    try {
      context_.run();
    } catch (const std::exception& error) {
      log_error(here("exception in %s worker thread: %s"), name_.text, error.what());
    } catch (...) {
      log_error(here("unknown exception in %s worker thread"), name_.text);
    }
  }
  log_info(here("exiting %s worker thread"), name_.text);
}

}  // namespace kelo
