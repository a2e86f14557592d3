#pragma once

// What the manager's sources share: its ports, their sockets and the core that outlives it.

#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/EventLoop.h"
#include "net/Sockets.h"
#include "net/UDPManager.h"

namespace kelo {

constexpr size_t kMaxDatagramSize = 4096;

// A socket with the storage of its one pending receive, which keeps it alive.
struct PortSocket {
  PortSocket(boost::asio::io_context& context, uint16_t local_port)
      : socket(context), port(local_port) {}

  void close() {
    ErrorCode ignored;
    socket.shutdown(boost::asio::ip::udp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // For a process that inherited the socket: the socket, its registration in the event queue and
  // its state are its parent's, so only the process's own descriptor is closed. The socket object
  // is then kept for good, since its release would take the registration out of the queue.
  void close_own_descriptor() { ::close(socket.native_handle()); }

  boost::asio::ip::udp::socket socket;
  const uint16_t port;
  Address group;  // Of a multicast port.
  // The extra byte tells a datagram that was cut from one that just fits.
  std::array<uint8_t, kMaxDatagramSize + 1> buffer{};
  Endpoint sender;
};

struct PortCallbacks {
  UDPInterface::ReceiveCallback receive;
  UDPInterface::ResetCallback reset;
};

struct UDPPortEntry {
  std::shared_ptr<PortSocket> socket;
  std::shared_ptr<const PortCallbacks> callbacks;
  Endpoint multicast_endpoint;
};

struct UDPManager::Core {
  Core();
  Core(const Core&) = delete;
  ~Core();

  // These three need the mutex held.
  void bind(PortSocket& port, const Address& group);
  void start_receive(const std::shared_ptr<PortSocket>& port);
  void close(const std::shared_ptr<PortSocket>& port);

  void _handle_receive(const ErrorCode& error, size_t size,
                       const std::shared_ptr<PortSocket>& port);
  void _handle_group_receive(const ErrorCode& error, const std::shared_ptr<PortSocket>& port);
  void _deliver(const PortSocket& port, ByteSpan data);
  void _resume_receiving(const std::shared_ptr<PortSocket>& port);

  void start_disruption_timer();
  void _check_disruption(const ErrorCode& error);

  EventLoop loop{"udp manager"};
  // The checks follow each other on the steady clock, which no step of the wall clock holds up;
  // what each check compares is the wall clock.
  boost::asio::steady_timer disruption_timer{loop.context()};
  std::chrono::system_clock::time_point last_check = std::chrono::system_clock::now();

  std::mutex mutex;
  // A socket is open exactly as long as it is in this table.
  std::unordered_map<uint16_t, UDPPortEntry> ports;
  Endpoint multicast_endpoint;
  Address local_address;
  // In a process that inherited the manager, the sockets that it has closed its descriptors of.
  std::vector<std::shared_ptr<PortSocket>> left_open;
};

}  // namespace kelo
