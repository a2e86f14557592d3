#pragma once

#include <atomic>
#include <memory>
#include <mutex>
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

namespace kelo {

// Accepts clients on a worker thread and serves each on a thread of its own.
//
// A Connection is made from the socket and `Args`. Its _run() is the thread's body, and its stop(),
// which any thread may call, makes that end soon.
//
// Any thread but the worker may call the server. The lock guards the listener, and the list of
// connections while there is no listener; while there is one, the list is the worker's. So the
// worker never takes the lock, and it is not held while a connection is waited for.
template <typename Connection, typename... Args>
class TCPServer {
 public:
  explicit TCPServer(Args... args) : args_(std::move(args)...) {}
  ~TCPServer() { stop(); }

  // Ends the previous run first.
  bool start(const Address& address, uint16_t port) {
    stop();
    if (origin_.is_inherited()) return false;
    std::lock_guard lock(mutex_);
    try {
      listener_.reset();
      listener_ = std::make_unique<Listener>(tcp::endpoint(address, port));
      _accept(*listener_);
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
    explicit Listener(const tcp::endpoint& endpoint) {
      open_close_on_exec(acceptor, endpoint.protocol());
      // A client that has gone again before it was taken leaves nothing to take.
      acceptor.non_blocking(true);
      acceptor.set_option(tcp::acceptor::reuse_address(true));
      acceptor.bind(endpoint);
      acceptor.listen();
    }
    ~Listener() { loop.stop(); }

    EventLoop loop{"tcp server"};
    tcp::acceptor acceptor{loop.context()};
    boost::asio::steady_timer pause{loop.context()};
  };

  struct Entry {
    std::weak_ptr<Connection> connection;
    std::thread thread;
  };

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

    auto connection = std::apply(
        [&](const Args&... args) {
          return std::make_shared<Connection>(std::move(socket), args...);
        },
        args_);
    // Reserved first, since a running thread must not be lost to a failed insertion.
    connections_.reserve(connections_.size() + 1);
    connections_.push_back({connection, std::thread(&Connection::_run, connection)});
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
  std::unique_ptr<Listener> listener_;
  const Origin origin_;
  std::atomic<bool> left_ = false;
};

}  // namespace kelo
