#include "stream/OnAirThread.h"

#include "base/Time.h"
#include "logging/Log.h"
#include "net/HTTPRequest.h"

namespace kelo {
namespace {

constexpr auto kReportPause = 30s;

}  // namespace

OnAirThread::OnAirThread(std::string host, uint16_t port, std::string swarm)
    : host_(std::move(host)), swarm_(std::move(swarm)), port_(port), thread_([this] { _run(); }) {}

OnAirThread::~OnAirThread() {
  stop();
  join();
}

void OnAirThread::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  wake_up_.notify_one();
}

void OnAirThread::join() {
  if (thread_.joinable()) thread_.join();
}

// A report is sent without the lock, so that stop() need not wait for it. A stop that comes during
// a report is seen by the wait that follows.
void OnAirThread::_run() {
  std::unique_lock lock(mutex_);
  log_info("starting on-air thread");
  while (!stopping_) {
    lock.unlock();
    _send_on_air();
    lock.lock();
    wake_up_.wait_for(lock, kReportPause, [this] { return stopping_; });
  }
  lock.unlock();
  _send_off_air();
  log_info("stopping on-air thread");
}

void OnAirThread::_report(const char* kind, const char* path) const {
  log_info("sending %s to %s:%hu", kind, host_, port_);
  std::string failure;
  try {
    HTTPRequest request(host_, port_, "GET", path + swarm_, "");
    request.wait();
    if (request.error()) failure = request.error().message();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) log_error("error sending %s to %s:%hu: %s", kind, host_, port_, failure);
}

}  // namespace kelo
