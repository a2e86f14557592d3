#pragma once

#include <functional>
#include <memory>

#include "base/Time.h"

namespace kelo {

// Has the home gateway forward external UDP ports to local ones, and restores mappings it loses.
//
// Mapping and refreshing happen on a worker thread; removing blocks its caller. The lock guards the
// table of mappings and is never held while `done` is called or released. Destruction leaves the
// mappings on the gateway.
class PortForwarder {
 public:
  using Done = std::function<void(bool mapped)>;

  static constexpr Microseconds kDefaultRefreshInterval = 600s;

  explicit PortForwarder(Microseconds refresh_interval);
  PortForwarder(const PortForwarder&) = delete;
  ~PortForwarder() { stop(); }

  // Maps the first free external port from the one asked for upward; 0 asks for the local port's
  // number. `done` may be empty, and is not called if the forwarder stops first.
  void add_port(uint16_t local_port, uint16_t external_port, Done done);

  bool remove_port(uint16_t local_port);
  bool remove_all_ports();

  // 0 when the local port has no mapping.
  uint16_t external_port(uint16_t local_port) const;

  // Drops queued work and waits for a request under way, unless called from `done`. No mapping
  // appears after that, so the caller can remove them all.
  void stop();

 private:
  // Shared with the worker thread, so that `done` may destroy the forwarder.
  struct Core;
  const std::shared_ptr<Core> core_;
};

}  // namespace kelo
