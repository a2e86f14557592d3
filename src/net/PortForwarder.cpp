#include "net/PortForwarder.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/Random.h"
#include "logging/Log.h"
#include "net/Endpoint.h"
#include "net/EventLoop.h"
#include "net/Gateway.h"

namespace kelo {
namespace {

constexpr int kCandidateCount = 30;
constexpr int kMaxAttempts = 6;
constexpr auto kMinRetryPause = 250ms;
constexpr auto kMaxRetryPause = 500ms;

std::optional<Gateway> find_gateway() {
  auto gateway = find_gateway_device();
  if (!gateway) log_warning("no upnp device found");
  return gateway;
}

bool is_removed(int result) { return result == kUpnpSuccess || result == kUpnpNoSuchEntry; }

}  // namespace

struct PortForwarder::Core {
  enum class Outcome { kMapped, kFailed, kStopped };

  explicit Core(Microseconds interval) : refresh_interval(std::min(interval, kLongestWait)) {}

  Outcome add_mapping(uint16_t local, uint16_t requested);
  void start_refresh_timer();
  void _refresh_mappings(const ErrorCode& error);
  void _refresh_mapping(const Gateway& gateway, uint16_t local, uint16_t external);

  // Repeats `attempt` until `is_final` accepts its result or the attempts run out, and gives the
  // last result; nothing if the forwarder stops during a pause.
  template <typename Attempt, typename IsFinal>
  std::optional<int> _retry(Attempt attempt, IsFinal is_final);

  const Microseconds refresh_interval;
  EventLoop loop{"port forwarder"};
  boost::asio::steady_timer refresh_timer{loop.context()};

  std::mutex mutex;
  std::condition_variable wake_up;
  bool stopping = false;
  std::map<uint16_t, uint16_t> mappings;  // Local port to external port.
};

template <typename Attempt, typename IsFinal>
std::optional<int> PortForwarder::Core::_retry(Attempt attempt, IsFinal is_final) {
  for (int attempts = 1;; ++attempts) {
    const int result = attempt();
    if (is_final(result) || attempts == kMaxAttempts) return result;
    std::unique_lock lock(mutex);
    const std::chrono::milliseconds pause = random_uniform(kMinRetryPause, kMaxRetryPause);
    if (wake_up.wait_for(lock, pause, [this] { return stopping; })) return std::nullopt;
  }
}

PortForwarder::Core::Outcome PortForwarder::Core::add_mapping(uint16_t local, uint16_t requested) {
  const auto gateway = find_gateway();
  if (!gateway) return Outcome::kFailed;

  for (int i = 0; i < kCandidateCount; ++i) {
    const auto external = static_cast<uint16_t>(requested + i);
    // To a gateway, external port 0 means every port.
    if (external == 0 || get_upnp_port_mapping(*gateway, external) != 0) continue;
    const auto result =
        _retry([&] { return add_upnp_port_mapping(*gateway, external, local); },
               [](int code) { return code == kUpnpSuccess || code == kUpnpConflict; });
    if (!result) return Outcome::kStopped;
    if (result == kUpnpConflict) continue;
    if (result != kUpnpSuccess) {
      log_error("failed adding mapping port %hu - last error: %d", local, *result);
      log_error("unable to forward port - error %d", *result);
      return Outcome::kFailed;
    }
    std::lock_guard lock(mutex);
    mappings[local] = external;
    log_info("successfully mapped port - local: %hu, external: %hu", local, external);
    return Outcome::kMapped;
  }
  log_error("unable to find valid upnp port for mapping");
  return Outcome::kFailed;
}

void PortForwarder::Core::start_refresh_timer() {
  try {
    refresh_timer.expires_after(refresh_interval);
    refresh_timer.async_wait([this](const ErrorCode& error) { _refresh_mappings(error); });
  } catch (const std::exception& error) {
    log_error("exception starting mapping refresh timer: %s", error.what());
  }
}

void PortForwarder::Core::_refresh_mappings(const ErrorCode& error) {
  if (error == boost::asio::error::operation_aborted) return;
  if (error) log_error("refresh timer error: %s", error.message());
  log_info("refreshing port mappings");
  if (const auto gateway = find_gateway()) {
    std::unique_lock lock(mutex);
    const auto snapshot = mappings;
    lock.unlock();
    for (const auto& [local, external] : snapshot) _refresh_mapping(*gateway, local, external);
  }
  start_refresh_timer();
}

// Every request is made under the lock and only while the mapping is still wanted, so that a
// refresh cannot bring back what another thread has just removed.
void PortForwarder::Core::_refresh_mapping(const Gateway& gateway, uint16_t local,
                                           uint16_t external) {
  std::unique_lock lock(mutex);
  if (stopping || !mappings.contains(local)) return;
  if (get_upnp_port_mapping(gateway, external) != 0) {
    log_info("not refreshing port %hu", local);
    return;
  }
  lock.unlock();

  log_info("refreshing port %hu", local);
  const auto result = _retry(
      [&] {
        std::lock_guard held(mutex);
        return mappings.contains(local) ? add_upnp_port_mapping(gateway, external, local)
                                        : kUpnpSuccess;
      },
      [](int code) { return code == kUpnpSuccess; });
  lock.lock();
  if (!result || !mappings.contains(local)) return;
  if (result == kUpnpSuccess) {
    log_info("succesfully refreshed port %hu", local);
  } else {
    log_error("failed refreshing port %hu - last error: %d", local, *result);
    mappings.erase(local);
  }
}

PortForwarder::PortForwarder(Microseconds refresh_interval)
    : core_(std::make_shared<Core>(refresh_interval)) {
  core_->start_refresh_timer();
  core_->loop.start(core_);
}

void PortForwarder::add_port(uint16_t local_port, uint16_t external_port, Done done) {
  const uint16_t requested = external_port == 0 ? local_port : external_port;
  boost::asio::post(core_->loop.context(),
                    [core = core_.get(), local_port, requested, done = std::move(done)] {
                      const Core::Outcome outcome = core->add_mapping(local_port, requested);
                      if (done && outcome != Core::Outcome::kStopped)
                        done(outcome == Core::Outcome::kMapped);
                    });
}

bool PortForwarder::remove_port(uint16_t local_port) {
  if (external_port(local_port) == 0) return false;
  const auto gateway = find_gateway();
  if (!gateway) return false;

  std::lock_guard lock(core_->mutex);
  const auto mapping = core_->mappings.find(local_port);
  if (mapping == core_->mappings.end()) return false;
  const int result = delete_upnp_port_mapping(*gateway, mapping->second);
  if (!is_removed(result)) {
    log_error("error removing mapping for local port %hu - error %d", local_port, result);
    return false;
  }
  core_->mappings.erase(mapping);
  return true;
}

bool PortForwarder::remove_all_ports() {
  const auto gateway = find_gateway();
  if (!gateway) return false;

  std::lock_guard lock(core_->mutex);
  std::erase_if(core_->mappings, [&](const auto& mapping) {
    const auto [local, external] = mapping;
    const int result = delete_upnp_port_mapping(*gateway, external);
    if (is_removed(result)) return true;
    log_error("error removing mapping for local port %hu / external port %hu - error %d", local,
              external, result);
    return false;
  });
  return core_->mappings.empty();
}

uint16_t PortForwarder::external_port(uint16_t local_port) const {
  std::lock_guard lock(core_->mutex);
  const auto mapping = core_->mappings.find(local_port);
  return mapping == core_->mappings.end() ? 0 : mapping->second;
}

void PortForwarder::stop() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    core_->loop.context().stop();
  }
  core_->wake_up.notify_all();
  core_->loop.stop();
}

}  // namespace kelo
