#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "logging/Log.h"
#include "net/UDPManager.core.h"

namespace kelo {
namespace {

namespace asio = boost::asio;
using WallClock = std::chrono::system_clock;

constexpr auto kDisruptionCheckPeriod = 1s;
constexpr auto kDisruptionThreshold = 5s;

void run_job(const ErrorCode& error, const Scheduler::Job& job) {
  if (!error) {
    job();
  } else if (error != asio::error::operation_aborted) {
    log_error("async function call error: %s", error.message());
  }
}

}  // namespace

void UDPManager::Core::start_disruption_timer() {
  try {
    disruption_timer.expires_after(kDisruptionCheckPeriod);
    disruption_timer.async_wait([this](const ErrorCode& error) { _check_disruption(error); });
  } catch (const std::exception& error) {
    log_error("exception starting disruption timer: %s", error.what());
  }
}

void UDPManager::Core::_check_disruption(const ErrorCode& error) {
  if (error == asio::error::operation_aborted) return;
  if (error) {
    log_error("disruption check timer error: %s", error.message());
    return;
  }
  const auto now = WallClock::now();
  std::vector<std::shared_ptr<const PortCallbacks>> disrupted;
  if (now - std::exchange(last_check, now) > kDisruptionThreshold) {
    std::lock_guard lock(mutex);
    for (const auto& [port, entry] : ports) disrupted.push_back(entry.callbacks);
  }
  start_disruption_timer();
  // Each as a handler of its own, so that one that throws keeps no other port from its reset.
  for (auto& callbacks : disrupted) {
    if (callbacks->reset) {
      asio::post(loop.context(), [callbacks = std::move(callbacks)] { callbacks->reset(); });
    }
  }
}

void UDPManager::schedule(Job job, Microseconds delay) {
  if (core_->loop.is_inherited()) return;
  try {
    const auto timer = std::make_shared<asio::steady_timer>(core_->loop.context(),
                                                            std::clamp(delay, 0us, kLongestWait));
    timer->async_wait(
        [job = std::move(job), timer](const ErrorCode& error) { run_job(error, job); });
  } catch (const std::exception& error) {
    log_error("exception creating udp manager async timer: %s", error.what());
  }
}

}  // namespace kelo
