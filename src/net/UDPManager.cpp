#include "net/UDPManager.h"

#include <netinet/in.h>
#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_set>

#include <boost/asio/ip/multicast.hpp>

#include "logging/Log.h"
#include "net/UDPManager.core.h"

namespace kelo {
namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::udp;

constexpr int kSocketBufferSize = 131072;
constexpr int kMulticastHops = 2;
// What one IPv4 datagram carries: 65,535 bytes less the IP and UDP headers. A larger send is
// refused at once, since the socket would only fail it later.
constexpr size_t kMaxPayloadSize = 65535 - 20 - 8;

// Any address beyond the local network serves: the probe only asks for the route to it.
constexpr address_v4::bytes_type kProbeAddress = {198, 51, 100, 1};
constexpr uint16_t kProbePort = 9;

address_v4 probe_local_address(asio::io_context& context) {
  try {
    udp::socket probe(context);
    open_close_on_exec(probe, udp::v4());
    probe.connect({address_v4(kProbeAddress), kProbePort});
    return probe.local_endpoint().address().to_v4();
  } catch (const std::exception&) {
    return address_v4::loopback();
  }
}

void handle_send(const ErrorCode& error, uint16_t port) {
  if (error && error != asio::error::operation_aborted) {
    log_error("socket (port %u) write error: %s", port, error.message());
  }
}

// For a process that inherited the socket, whose event loop is its parent's. A datagram that the
// socket cannot take at once is not sent.
bool send_directly(udp::socket& socket, ByteSpan data, const Endpoint& to) {
  return ::sendto(socket.native_handle(), data.data(), data.size(), MSG_DONTWAIT, to.data(),
                  to.size()) >= 0;
}

// Every manager's lock is held across a fork, so that the child finds each table whole and its lock
// free: a thread that held one as the parent forked is not the child's.
class ManagerLocks {
 public:
  ManagerLocks() {
    pthread_atfork(&ManagerLocks::_lock_all, &ManagerLocks::_unlock_all,
                   &ManagerLocks::_unlock_all);
  }

  void add(std::mutex* lock) {
    std::lock_guard held(mutex_);
    locks_.insert(lock);
  }

  void remove(std::mutex* lock) {
    std::lock_guard held(mutex_);
    locks_.erase(lock);
  }

 private:
  static void _lock_all();
  static void _unlock_all();

  std::mutex mutex_;
  std::unordered_set<std::mutex*> locks_;
};

// Never destroyed, as a manager that a child inherits is not.
ManagerLocks& g_managerLocks = *new ManagerLocks;

void ManagerLocks::_lock_all() {
  g_managerLocks.mutex_.lock();
  for (std::mutex* lock : g_managerLocks.locks_) lock->lock();
}

void ManagerLocks::_unlock_all() {
  for (std::mutex* lock : g_managerLocks.locks_) lock->unlock();
  g_managerLocks.mutex_.unlock();
}

}  // namespace

UDPManager::Core::Core() { g_managerLocks.add(&mutex); }

UDPManager::Core::~Core() { g_managerLocks.remove(&mutex); }

void UDPManager::Core::close(const std::shared_ptr<PortSocket>& port) {
  if (!loop.is_inherited()) {
    port->close();
    return;
  }
  port->close_own_descriptor();
  left_open.push_back(port);
}

// A multicast port is bound to the wildcard address too: on Linux a socket bound to the host's own
// address gets no group datagrams. The probe comes before the bind, so that every open with a group
// learns the address afresh, also one whose port is taken.
void UDPManager::Core::bind(PortSocket& port, const Address& group) {
  const bool multicast = !group.is_unspecified();
  udp::socket& socket = port.socket;
  open_close_on_exec(socket, udp::v4());
  socket.set_option(udp::socket::reuse_address(multicast));
  socket.set_option(udp::socket::send_buffer_size(kSocketBufferSize));
  socket.set_option(udp::socket::receive_buffer_size(kSocketBufferSize));
  address_v4 local;
  if (multicast) {
    local = probe_local_address(loop.context());
    local_address = local;
    socket.set_option(asio::ip::multicast::outbound_interface(local));
    socket.set_option(asio::ip::multicast::hops(kMulticastHops));
  }
  socket.bind({address_v4::any(), port.port});
  if (!multicast) return;
  socket.set_option(asio::ip::multicast::join_group(group.to_v4(), local));
  const int on = 1;
  if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0) {
    throw boost::system::system_error(errno, boost::system::system_category(), "IP_PKTINFO");
  }
  port.group = group;
}

UDPManager::UDPManager() : core_(std::make_shared<Core>()) {
  core_->start_disruption_timer();
  core_->loop.start(core_);
}

// An inherited manager is kept for good, since destroying its loop would empty the event queue that
// it shares with its parent.
UDPManager::~UDPManager() {
  {
    std::lock_guard lock(core_->mutex);
    for (const auto& [port, entry] : core_->ports) core_->close(entry.socket);
  }
  if (core_->loop.is_inherited()) {
    new (std::nothrow) std::shared_ptr<Core>(core_);
    return;
  }
  core_->loop.stop();
}

bool UDPManager::open_port(uint16_t port, ReceiveCallback receive, ResetCallback reset,
                           const Address& multicast_group) {
  if (core_->loop.is_inherited()) {
    log_error("udp port %u not opened: the manager belongs to the parent process", port);
    return false;
  }
  // Made before the lock is taken, so that a refusal releases the callbacks after it.
  const UDPPortEntry entry{
      std::make_shared<PortSocket>(core_->loop.context(), port),
      std::make_shared<PortCallbacks>(PortCallbacks{std::move(receive), std::move(reset)}),
      multicast_group.is_unspecified() ? g_anyEndpoint : Endpoint(multicast_group, port)};

  std::unique_lock lock(core_->mutex);
  if (core_->ports.contains(port)) return false;
  try {
    core_->bind(*entry.socket, multicast_group);
    core_->start_receive(entry.socket);
    core_->ports.emplace(port, entry);
  } catch (const std::exception& error) {
    entry.socket->close();
    lock.unlock();
    log_error("exception opening port %u: %s", port, error.what());
    return false;
  }
  if (core_->multicast_endpoint.port() == 0) core_->multicast_endpoint = entry.multicast_endpoint;
  lock.unlock();
  log_debug("udp port %u opened", port);
  return true;
}

bool UDPManager::close_port(uint16_t port) {
  decltype(Core::ports)::node_type closed;  // Outlives the lock.
  {
    std::lock_guard lock(core_->mutex);
    closed = core_->ports.extract(port);
    if (!closed) return false;
    core_->close(closed.mapped().socket);

    if (closed.mapped().multicast_endpoint.port() != 0) {
      const auto heir = std::ranges::find_if(core_->ports, [](const auto& open) {
        return open.second.multicast_endpoint.port() != 0;
      });
      core_->multicast_endpoint =
          heir == core_->ports.end() ? g_anyEndpoint : heir->second.multicast_endpoint;
    }
  }
  log_debug("udp port %u closed", port);
  return true;
}

bool UDPManager::send(ByteSpan data, uint16_t local_port, const Endpoint& to) {
  std::optional<std::string> failure;
  if (send(data, local_port, to, failure)) return true;
  if (failure) log_send_failure(local_port, *failure);
  return false;
}

bool UDPManager::send(ByteSpan data, uint16_t local_port, const Endpoint& to,
                      std::optional<std::string>& failure) {
  if (data.size() > kMaxPayloadSize) {
    failure =
        safe_format("a datagram carries %u bytes at most, not %u", kMaxPayloadSize, data.size());
    return false;
  }
  std::lock_guard lock(core_->mutex);
  const auto found = core_->ports.find(local_port);
  if (found == core_->ports.end()) return false;
  udp::socket& socket = found->second.socket->socket;
  if (!socket.is_open()) return false;
  if (core_->loop.is_inherited()) return send_directly(socket, data, to);
  try {
    const auto payload = std::make_shared<Bytes>(to_bytes(data));
    socket.async_send_to(
        asio::buffer(*payload), to,
        [payload, local_port](const ErrorCode& error, size_t) { handle_send(error, local_port); });
    return true;
  } catch (const std::exception& error) {
    failure = error.what();
    return false;
  }
}

void UDPManager::log_send_failure(uint16_t local_port, std::string_view failure) {
  log_error("exception sending message on port %hu: %s", local_port, failure);
}

std::vector<uint16_t> UDPManager::open_ports() const {
  std::lock_guard lock(core_->mutex);
  std::vector<uint16_t> ports;
  ports.reserve(core_->ports.size());
  for (const auto& [port, entry] : core_->ports) ports.push_back(port);
  return ports;
}

Endpoint UDPManager::multicast_endpoint() const {
  std::lock_guard lock(core_->mutex);
  return core_->multicast_endpoint;
}

Address UDPManager::local_address() const {
  std::lock_guard lock(core_->mutex);
  return core_->local_address;
}

bool UDPManager::is_on_own_subnet(const Address& address) const {
  return kelo::is_on_own_subnet(address);
}

void UDPManager::interrupt() {
  decltype(Core::ports) closed;  // Outlives the lock.
  {
    std::lock_guard lock(core_->mutex);
    closed = std::exchange(core_->ports, {});
    for (const auto& [port, entry] : closed) core_->close(entry.socket);
    core_->multicast_endpoint = g_anyEndpoint;
  }
  if (!core_->loop.is_inherited()) core_->loop.context().stop();
}

}  // namespace kelo
