#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/FileDescriptor.h"
#include "base/Origin.h"
#include "base/Time.h"
#include "logging/Log.h"
#include "net/Endpoint.h"
#include "net/EventLoop.h"
#include "net/Sockets.h"
#include "rtmp/ClientLimits.h"

namespace kelo {

// Accepts clients on a worker thread and serves each on a thread of its own.
//
// A Connection is made from the socket and `Args`. Its _run() is the thread's body, and its stop(),
// which any thread may call, makes that end soon. Its has_begun(), which any thread may call too,
// says whether the client has started the work it came for; a client that is slow to start it is
// hung up on (ClientLimits). So is one whose has_fallen_silent(gap), which any thread may call as
// well, says that it publishes and has sent nothing to publish for that long.
//
// Any thread but the worker may call the server. The lock guards the listener, and the list of
// connections while there is no listener; while there is one, the list is the worker's. So the
// worker never takes the lock, and it is not held while a connection is waited for.
template <typename Connection, typename... Args>
class TCPServer {
 public:
  explicit TCPServer(Args... args) : args_(std::move(args)...) {}
  ~TCPServer() { stop(); }

  // From the next start on. Without them, the limits fit the descriptor limit as each client
  // arrives.
  void set_limits(const ClientLimits& limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
  }

  // Ends the previous run first.
  bool start(const Address& address, uint16_t port) {
    stop();
    if (origin_.is_inherited()) return false;
    std::lock_guard lock(mutex_);
    try {
      listener_.reset();
      listener_ = std::make_unique<Listener>(tcp::endpoint(address, port), limits_);
      _accept(*listener_);
      _sweep(*listener_);
      listener_->loop.start();
      return true;
    } catch (const std::exception& error) {
      log_error("exception opening tcp server acceptor: %s", error.what());
      listener_.reset();
      return false;
    }
  }

  // Closes the listener, and ends every connection and waits for it.
  void stop() {
    if (_leave_if_inherited()) return;
    for (Entry& entry : _take_connections()) entry.thread.join();
  }

  // For a thread that a connection may itself be waiting for: the connections end in their own
  // time, and a later stop() still waits for them.
  void interrupt() {
    if (_leave_if_inherited()) return;
    std::lock_guard lock(mutex_);
    _interrupt();
  }

 private:
  using tcp = boost::asio::ip::tcp;

  // Out of descriptors, an accept fails at once for as long as the client waits.
  static constexpr auto kPauseAfterError = 100ms;

  // Neither the listener nor a client that it takes is inherited by a child process, which would
  // keep the port taken or the client connected.
  struct Listener {
    Listener(const tcp::endpoint& endpoint, const std::optional<ClientLimits>& client_limits)
        : fixed_limits(client_limits) {
      open_close_on_exec(acceptor, endpoint.protocol());
      // A client that has gone again before it was taken leaves nothing to take.
      acceptor.non_blocking(true);
      acceptor.set_option(tcp::acceptor::reuse_address(true));
      acceptor.bind(endpoint);
      acceptor.listen();
    }
    ~Listener() { loop.stop(); }

    ClientLimits limits() const {
      return fixed_limits.value_or(ClientLimits::for_descriptor_limit());
    }

    EventLoop loop{"tcp server"};
    tcp::acceptor acceptor{loop.context()};
    boost::asio::steady_timer pause{loop.context()};
    const std::optional<ClientLimits> fixed_limits;
    boost::asio::steady_timer sweep{loop.context()};
    // Since the last sweep, which logs them.
    size_t turned_away = 0;
    size_t let_go = 0;
    size_t bound = 0;  // As the last client found it.
  };

  struct Entry {
    std::weak_ptr<Connection> connection;
    std::thread thread;
    std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
    bool begun = false;   // Found to have begun in time.
    bool let_go = false;  // Told to stop, and soon gone.
  };

  // How often clients are checked, within the time that they have to begin or to send media. Half a
  // second past the gap is as long as a broadcaster who reconnects waits for an encoder's link that
  // has gone.
  static constexpr auto kMaxSweepPeriod = 500ms;
  static constexpr auto kMinSweepPeriod = 10ms;

  void _accept(Listener& listener) {
    listener.acceptor.async_wait(
        tcp::acceptor::wait_read,
        [this, &listener](const ErrorCode& error) { _handle_accept(listener, error); });
  }

  void _handle_accept(Listener& listener, ErrorCode error) {
    if (error == boost::asio::error::operation_aborted) return;
    FileDescriptor socket = error ? FileDescriptor(-1) : _take_client(listener.acceptor, error);
    if (error) {
      log_error("tcp server error: %s", error.message());
      listener.pause.expires_after(kPauseAfterError);
      listener.pause.async_wait([this, &listener](const ErrorCode&) { _accept(listener); });
      return;
    }
    _accept(listener);
    if (!socket) return;
    _forget_ended_connections();
    if (!_make_room(listener)) return;

    auto connection = std::apply(
        [&](const Args&... args) {
          return std::make_shared<Connection>(std::move(socket), args...);
        },
        args_);
    // Reserved first, since a running thread must not be lost to a failed insertion.
    connections_.reserve(connections_.size() + 1);
    try {
      connections_.push_back({connection, std::thread(&Connection::_run, connection)});
    } catch (const std::system_error& failure) {
      // The system's own bound on threads, which may be below the descriptors': the client goes
      // with the connection, and the next one may find a thread free again.
      log_error("couldn't start a thread for a client: %s", failure.what());
    }
  }

  // Asio's own accept would open the client's socket without close-on-exec. Gives none when the
  // client has gone again, and sets the error only for a failure.
  static FileDescriptor _take_client(tcp::acceptor& acceptor, ErrorCode& error) {
    FileDescriptor client(::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
    const bool gone = errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED ||
                      errno == EPROTO || errno == EINTR;
    if (!client && !gone) error.assign(errno, boost::system::system_category());
    return client;
  }

  // A client past the bound is hung up on at once, and holds no thread, unless the one that has
  // waited longest to begin makes room: a crowd that starts slowly is served while it fits. Those
  // let go still hold their descriptors for a moment, and may be half as many again.
  bool _make_room(Listener& listener) {
    const ClientLimits limits = listener.limits();
    listener.bound = limits.max_clients;
    const auto serving = static_cast<size_t>(
        std::ranges::count_if(connections_, [](const Entry& entry) { return !entry.let_go; }));
    if (connections_.size() < limits.max_clients + limits.max_leaving) {
      if (serving < limits.max_clients) return true;
      if (Entry* waiting = _longest_waiting()) {
        _let_go(listener, *waiting);
        return true;
      }
    }
    ++listener.turned_away;
    return false;
  }

  // The list is in the order of arrival.
  Entry* _longest_waiting() {
    for (Entry& entry : connections_) {
      if (entry.let_go || entry.begun) continue;
      const auto connection = entry.connection.lock();
      if (connection && !connection->has_begun()) return &entry;
    }
    return nullptr;
  }

  void _let_go(Listener& listener, Entry& entry) {
    entry.let_go = true;
    if (const auto connection = entry.connection.lock()) connection->stop();
    ++listener.let_go;
  }

  void _sweep(Listener& listener) {
    const ClientLimits current = listener.limits();
    const auto period = std::clamp<std::chrono::steady_clock::duration>(
        std::min(current.time_to_begin, current.max_media_gap) / 4, kMinSweepPeriod,
        kMaxSweepPeriod);
    listener.sweep.expires_after(period);
    listener.sweep.async_wait([this, &listener](const ErrorCode& error) {
      if (error) return;
      const ClientLimits limits = listener.limits();
      const auto now = std::chrono::steady_clock::now();
      for (Entry& entry : connections_) {
        if (entry.let_go) continue;
        const auto connection = entry.connection.lock();
        if (!connection) continue;
        if (connection->has_fallen_silent(limits.max_media_gap)) {
          log_warning("hung up on a publisher that sent no audio or video for %d ms",
                      limits.max_media_gap.count());
          entry.let_go = true;
          connection->stop();
        } else if (!entry.begun && now >= entry.accepted + limits.time_to_begin) {
          if (connection->has_begun()) {
            entry.begun = true;
          } else {
            _let_go(listener, entry);
          }
        }
      }
      if (listener.turned_away + listener.let_go > 0) {
        log_warning("hung up on clients: %u past the bound of %u, %u yet to begin",
                    listener.turned_away, listener.bound, listener.let_go);
        listener.turned_away = listener.let_go = 0;
      }
      _sweep(listener);
    });
  }

  void _forget_ended_connections() {
    for (Entry& entry : connections_) {
      if (entry.connection.expired()) entry.thread.join();
    }
    std::erase_if(connections_, [](const Entry& entry) { return !entry.thread.joinable(); });
  }

  // Needs the lock held.
  void _interrupt() {
    listener_.reset();
    for (const Entry& entry : connections_) {
      if (const auto connection = entry.connection.lock()) connection->stop();
    }
  }

  // A child process leaves a server that its parent made to the parent: the worker and the
  // connections' threads are the parent's, and so are the listener's event queue and the sockets,
  // which a shutdown would end for both. The child only closes its own descriptor of the listener,
  // and waits for nothing: it takes the lock only if it is free, since a thread of the parent's may
  // have held it as the parent forked.
  bool _leave_if_inherited() {
    if (!origin_.is_inherited()) return false;
    if (left_.exchange(true)) return true;
    const std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock && listener_) ::close(listener_->acceptor.native_handle());
    [[maybe_unused]] const Listener* kept = listener_.release();
    new std::vector<Entry>(std::move(connections_));
    return true;
  }

  std::vector<Entry> _take_connections() {
    std::lock_guard lock(mutex_);
    _interrupt();
    return std::exchange(connections_, {});
  }

  const std::tuple<Args...> args_;
  std::mutex mutex_;
  std::vector<Entry> connections_;
  std::optional<ClientLimits> limits_;
  std::unique_ptr<Listener> listener_;
  const Origin origin_;
  std::atomic<bool> left_ = false;
};

}  // namespace kelo
