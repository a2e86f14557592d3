#pragma once

#include <array>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/Endpoint.h"
#include "net/HTTPResponse.h"

namespace kelo {

// One HTTP/1.1 exchange, started by the constructor on a thread of its own and given ten seconds in
// all, name resolution included. It never logs, since the remote logger is built on it.
//
// The lock guards the outcome, which any thread may read. The first failure is final.
class HTTPRequest {
 public:
  // The content type is sent only with a body.
  HTTPRequest(const std::string& host, uint16_t port, std::string_view method,
              std::string_view path, std::string_view content_type, std::string_view body = {});
  ~HTTPRequest() { cancel(); }

  // Returns once the exchange has completed, failed, run out of time or been cancelled.
  void wait();
  void cancel();
  // Brings the time limit forward to the deadline, if that is sooner. Any thread may call it.
  void end_by(std::chrono::steady_clock::time_point deadline);

  // Name lookups in flight at once, in the process and for one host. A request fails at once when
  // it would need one more.
  static constexpr size_t kMaxLookups = 8;
  static constexpr size_t kMaxLookupsOfAHost = 5;

  std::string body() const;
  int status() const;
  ErrorCode error() const;
  bool is_complete() const;
  // Whether the whole request went out, so that the server may have it even if it never answered.
  bool is_sent() const;

 private:
  using tcp = boost::asio::ip::tcp;

  // A completion handler that takes the lock and goes on to `next` only if all is well so far.
  template <typename Next>
  auto _then(Next next);

  // Resolves a host on a thread of its own, which is left behind if the request ends first: the
  // name server's patience, not ours, bounds a lookup, and a resolver may wait for ever. So a
  // request that finds a lookup of its host on its way takes its answer, if it comes in time; only
  // a lookup that has outlasted a request's limit is given up and another started beside it. What
  // is left behind is bounded: past the bound a request fails at once, until a lookup ends. An
  // address found after a request's limit is kept for a minute, and serves the requests of that
  // time at once while a lookup beside them asks again, so that a slow name server still serves;
  // an answer in time, a failure too, ends it.
  // Once this is destroyed nothing that the lookup finds reaches the request.
  class Lookup {
   public:
    using Found = std::function<void(const ErrorCode&, const tcp::endpoint&)>;

    // `found` is called on the lookup's thread with the first IPv4 endpoint of the host, or at
    // once, from here, when there is no room for a lookup.
    Lookup(const std::string& host, uint16_t port, Found found);
    ~Lookup();

   private:
    struct Shared;
    struct Flight;
    struct Pending;

    static void _resolve(const std::string& host, std::list<Flight>::iterator flight);
    const std::shared_ptr<Shared> shared_;
  };

  void _connect(const tcp::endpoint& server);
  void _send();
  void _receive();
  void _on_received(size_t size);
  void _on_time_limit(const ErrorCode& error);
  void _fail(const ErrorCode& error);

  static constexpr size_t kReadSize = 1024;

  const std::string request_;
  std::array<char, kReadSize> read_block_{};

  mutable std::mutex mutex_;
  HTTPResponse response_;
  bool sent_ = false;
  bool complete_ = false;
  ErrorCode error_;

  boost::asio::io_context context_;
  tcp::socket socket_{context_};
  boost::asio::steady_timer timer_{context_};
  std::thread thread_;
  // Last, so that it is cut off before the loop that it hands its answer to goes.
  std::optional<Lookup> lookup_;
};

}  // namespace kelo
