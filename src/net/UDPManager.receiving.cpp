#include <netinet/in.h>

#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include "logging/Log.h"
#include "net/UDPManager.core.h"

namespace kelo {
namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::udp;

// What a receive handler reads at most: more than a slice of a pacer's run, which a viewer on this
// host may take.
constexpr int kMaxReadsPerHandler = 64;

// Reads the datagram that is waiting, if any, with the address that it was sent to.
std::optional<size_t> read_with_destination(PortSocket& port, address_v4& destination,
                                            ErrorCode& error) {
  sockaddr_in sender{};
  iovec data{port.buffer.data(), port.buffer.size()};
  alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(in_pktinfo))> control{};
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof(sender);
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  const ssize_t size = ::recvmsg(port.socket.native_handle(), &message, MSG_DONTWAIT);
  if (size < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      error.assign(errno, boost::system::system_category());
    }
    return std::nullopt;
  }
  port.sender = Endpoint(address_v4(ntohl(sender.sin_addr.s_addr)), ntohs(sender.sin_port));
  destination = address_v4::any();
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info{};
    std::memcpy(&info, CMSG_DATA(header), sizeof(info));
    destination = address_v4(ntohl(info.ipi_addr.s_addr));
  }
  return static_cast<size_t>(size);
}

}  // namespace

void UDPManager::Core::start_receive(const std::shared_ptr<PortSocket>& port) {
  if (!port->group.is_unspecified()) {
    port->socket.async_wait(udp::socket::wait_read, [this, port](const ErrorCode& error) {
      _handle_group_receive(error, port);
    });
    return;
  }
  port->socket.async_receive_from(
      asio::buffer(port->buffer), port->sender,
      [this, port](const ErrorCode& error, size_t size) { _handle_receive(error, size, port); });
}

// Asio hands over one datagram a handler, and only after every handler that waits before it, such
// as a job that sends a burst to a port of this very manager. So a handler reads on what is already
// queued, up to a bound that leaves the other ports and the jobs their turn.
void UDPManager::Core::_handle_receive(const ErrorCode& error, size_t size,
                                       const std::shared_ptr<PortSocket>& port) {
  ErrorCode read_error = error;
  std::optional<size_t> read = size;
  for (int reads = 1;; ++reads) {
    if (read_error == asio::error::operation_aborted) return;
    if (read_error == asio::error::connection_refused ||
        read_error == asio::error::connection_reset) {
      log_warning("socket (port %u, endpoint = %d) read error: %s", port->port, port->sender,
                  read_error.message());
    } else if (read_error) {
      log_error("socket (port %u) read error: %s", port->port, read_error.message());
      return;
    } else if (*read <= kMaxDatagramSize) {
      try {
        _deliver(*port, {port->buffer.data(), *read});
      } catch (...) {
        _resume_receiving(port);
        throw;
      }
    }
    if (reads == kMaxReadsPerHandler) break;
    address_v4 destination;
    {
      // Another thread may close the socket, and its descriptor be reused, meanwhile.
      std::lock_guard lock(mutex);
      if (!port->socket.is_open()) return;
      // Each read reports its own error: one that failed leaves the next to be judged afresh.
      read_error.clear();
      read = read_with_destination(*port, destination, read_error);
    }
    if (!read && !read_error) break;
  }
  _resume_receiving(port);
}

// A group's port takes only what was sent to the group, from this host or from a network of one of
// its interfaces. Anyone may send to the port itself, from any source address, and a group
// datagram from elsewhere has crossed a router that it should not have.
void UDPManager::Core::_handle_group_receive(const ErrorCode& error,
                                             const std::shared_ptr<PortSocket>& port) {
  if (error == asio::error::operation_aborted) return;
  ErrorCode read_error = error;
  address_v4 destination;
  std::optional<size_t> size;
  {
    // Another thread may close the socket, and its descriptor be reused, meanwhile.
    std::lock_guard lock(mutex);
    if (!port->socket.is_open()) return;
    if (!read_error) size = read_with_destination(*port, destination, read_error);
  }
  if (read_error) {
    log_error("socket (port %u) read error: %s", port->port, read_error.message());
    return;
  }
  const Address sender = port->sender.address();
  if (size && *size <= kMaxDatagramSize && destination == port->group &&
      (sender.is_loopback() || kelo::is_on_own_subnet(sender))) {
    try {
      _deliver(*port, {port->buffer.data(), *size});
    } catch (...) {
      _resume_receiving(port);
      throw;
    }
  }
  _resume_receiving(port);
}

// Asks the socket, not the table, whether the port is open: its number may have been reopened.
void UDPManager::Core::_deliver(const PortSocket& port, ByteSpan data) {
  std::unique_lock lock(mutex);
  if (!port.socket.is_open()) return;
  const auto callbacks = ports.at(port.port).callbacks;
  lock.unlock();
  if (callbacks->receive) callbacks->receive(data, port.sender, port.port);
}

void UDPManager::Core::_resume_receiving(const std::shared_ptr<PortSocket>& port) {
  std::lock_guard lock(mutex);
  if (port->socket.is_open()) start_receive(port);
}

}  // namespace kelo
