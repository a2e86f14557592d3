#include "net/UDPManager.h"

#include <netinet/in.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "logging/Log.h"
#include "net/EventLoop.h"
#include "net/Sockets.h"

namespace kelo {
namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::udp;
using WallClock = std::chrono::system_clock;

constexpr size_t kMaxDatagramSize = 4096;
constexpr int kSocketBufferSize = 131072;
// What a receive handler reads at most: more than a slice of a pacer's run, which a viewer on this
// host may take.
constexpr int kMaxReadsPerHandler = 64;
constexpr int kMulticastHops = 2;

// Any address beyond the local network serves: the probe only asks for the route to it.
constexpr address_v4::bytes_type kProbeAddress = {198, 51, 100, 1};
constexpr uint16_t kProbePort = 9;

constexpr auto kDisruptionCheckPeriod = 1s;
constexpr auto kDisruptionThreshold = 5s;

// A socket with the storage of its one pending receive, which keeps it alive.
struct PortSocket {
  PortSocket(asio::io_context& context, uint16_t local_port) : socket(context), port(local_port) {}

  void close() {
    ErrorCode ignored;
    socket.shutdown(udp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // For a process that inherited the socket: the socket, its registration in the event queue and
  // its state are its parent's, so only the process's own descriptor is closed. The socket object
  // is then kept for good, since its release would take the registration out of the queue.
  void close_own_descriptor() { ::close(socket.native_handle()); }

  udp::socket socket;
  const uint16_t port;
  Address group;  // Of a multicast port.
  // The extra byte tells a datagram that was cut from one that just fits.
  std::array<uint8_t, kMaxDatagramSize + 1> buffer{};
  Endpoint sender;
};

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

struct PortCallbacks {
  UDPInterface::ReceiveCallback receive;
  UDPInterface::ResetCallback reset;
};

struct UDPPortEntry {
  std::shared_ptr<PortSocket> socket;
  std::shared_ptr<const PortCallbacks> callbacks;
  Endpoint multicast_endpoint;
};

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

void run_job(const ErrorCode& error, const Scheduler::Job& job) {
  if (!error) {
    job();
  } else if (error != asio::error::operation_aborted) {
    log_error("async function call error: %s", error.message());
  }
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
  asio::steady_timer disruption_timer{loop.context()};
  WallClock::time_point last_check = WallClock::now();

  std::mutex mutex;
  // A socket is open exactly as long as it is in this table.
  std::unordered_map<uint16_t, UDPPortEntry> ports;
  Endpoint multicast_endpoint;
  Address local_address;
  // In a process that inherited the manager, the sockets that it has closed its descriptors of.
  std::vector<std::shared_ptr<PortSocket>> left_open;
};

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
