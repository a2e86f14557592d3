#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Scheduler.h"
#include "net/UDPInterface.h"

namespace kelo {

// Real sockets and timers on one I/O thread, which runs every callback and every job. A port that
// joins a group hears only the datagrams sent to the group from this host or its networks.
//
// Its lock guards the port table and is the innermost: no callback or job is called, or even
// released, under it, and nothing is logged under it. Destruction closes the ports and drops
// pending jobs; it waits for the I/O thread, unless that is where it happens.
//
// In a process forked from the one that made it, the manager stays that process's: its I/O thread
// and its event queue are the parent's. There a port is neither opened nor shut down, no job is
// scheduled, a datagram is sent straight from the socket, and closing a port, or the manager, only
// closes the child's own descriptor.
class UDPManager final : public UDPInterface, public Scheduler {
 public:
  UDPManager();
  UDPManager(const UDPManager&) = delete;
  ~UDPManager();

  bool open_port(uint16_t port, ReceiveCallback receive, ResetCallback reset,
                 const Address& multicast_group) override;
  bool close_port(uint16_t port) override;
  // A payload larger than one datagram carries is refused, as a failure to start the send.
  bool send(ByteSpan data, uint16_t local_port, const Endpoint& to) override;
  // The same send, for a caller that holds a lock of its own under which no line may be written:
  // a failure to start it is not logged but given back, for the caller to log with
  // log_send_failure once it has let go. The bytes are copied before it returns.
  bool send(ByteSpan data, uint16_t local_port, const Endpoint& to,
            std::optional<std::string>& failure);
  static void log_send_failure(uint16_t local_port, std::string_view failure);
  std::vector<uint16_t> open_ports() const override;
  Endpoint multicast_endpoint() const override;
  Address local_address() const override;
  bool is_on_own_subnet(const Address& address) const override;

  void schedule(Job job, Microseconds delay) override;

  // Closes every port and drops every pending job at once, without waiting for the I/O thread: no
  // callback or job is called afterwards, though one that runs may finish. For a thread that must
  // not wait; destruction then only waits for the I/O thread.
  void interrupt();

 private:
  // Shared with the I/O thread, so that a handler can outlive the manager it has just destroyed.
  struct Core;
  const std::shared_ptr<Core> core_;
};

}  // namespace kelo
