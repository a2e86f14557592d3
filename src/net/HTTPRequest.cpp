#include "net/HTTPRequest.h"

#include <algorithm>
#include <list>
#include <map>
#include <sstream>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "base/Time.h"
#include "net/Sockets.h"

namespace kelo {
namespace {

constexpr auto kTimeLimit = 10s;
// How long an answer that came after a request's limit serves the requests after it.
constexpr auto kLateAnswerKept = 1min;

std::string request_text(std::string_view host, std::string_view method, std::string_view path,
                         std::string_view content_type, std::string_view body) {
  std::ostringstream text;
  text << method << " " << path << " HTTP/1.1\r\n";
  text << "Host: " << host << "\r\n";
  if (!body.empty()) {
    text << "Content-Type: " << content_type << "\r\n";
    text << "Content-Length: " << body.size() << "\r\n";
  }
  text << "\r\n" << body;
  return text.str();
}

ErrorCode system_error_code(boost::system::errc::errc_t code) {
  return {code, boost::system::system_category()};
}

}  // namespace

struct HTTPRequest::Lookup::Shared {
  std::mutex mutex;
  Found found;  // Empty once the request has gone.
  uint16_t port = 0;
};

// A lookup on its way, and the requests that wait for its answer.
struct HTTPRequest::Lookup::Flight {
  std::string host;
  std::chrono::steady_clock::time_point started;
  std::vector<std::weak_ptr<Shared>> waiting;
};

// The lookups on their way, oldest first, and the late answers kept. An entry of the first goes
// when its lookup ends, which may be never.
struct HTTPRequest::Lookup::Pending {
  struct Kept {
    tcp::endpoint server;
    std::chrono::steady_clock::time_point found;
  };
  enum class Start { kKept, kWaiting, kNoRoom };

  std::mutex mutex;
  std::list<Flight> flights;
  std::map<std::string, Kept, std::less<>> kept;

  // Never destroyed: at exit, a chain of loggers that goes may still make requests, and a lookup
  // may still end, after the process's static objects have gone.
  static Pending& instance() {
    static auto& pending = *new Pending;
    return pending;
  }

  // Gives the host's kept answer, if there is one, and asks again beside it unless a lookup of the
  // host is on its way. Otherwise adds the waiter to the host's lookup if that is still within a
  // request's limit, or else starts one for it if there is room.
  Start wait_for(const std::string& host, const std::shared_ptr<Shared>& waiter,
                 tcp::endpoint& kept_server);
  // Under the lock.
  void start(const std::string& host, std::chrono::steady_clock::time_point now,
             std::vector<std::weak_ptr<Shared>> waiting);
  // Under the lock: the requests that an answer of the host serves, and what is kept of it.
  std::vector<std::weak_ptr<Shared>> answered(std::list<Flight>::iterator flight,
                                              const ErrorCode& error, const tcp::endpoint& server);
};

HTTPRequest::Lookup::Pending::Start HTTPRequest::Lookup::Pending::wait_for(
    const std::string& host, const std::shared_ptr<Shared>& waiter, tcp::endpoint& kept_server) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  std::erase_if(kept,
                [now](const auto& entry) { return now - entry.second.found >= kLateAnswerKept; });
  const auto of_host = [&host](const Flight& flight) { return flight.host == host; };
  if (const auto answer = kept.find(host); answer != kept.end()) {
    kept_server = answer->second.server;
    if (std::ranges::none_of(flights, of_host) && flights.size() < kMaxLookups) {
      try {
        start(host, now, {});
      } catch (const std::system_error&) {
        // The kept answer serves meanwhile; a later request asks again.
      }
    }
    return Start::kKept;
  }
  const auto newest = std::ranges::find_if(flights.rbegin(), flights.rend(), of_host);
  if (newest != flights.rend() && now - newest->started < kTimeLimit) {
    // Without the requests that have gone, which would pile up behind a lookup that never ends.
    std::erase_if(newest->waiting, [](const auto& waiting) { return waiting.expired(); });
    newest->waiting.push_back(waiter);
    return Start::kWaiting;
  }
  if (flights.size() >= kMaxLookups ||
      static_cast<size_t>(std::ranges::count_if(flights, of_host)) >= kMaxLookupsOfAHost) {
    return Start::kNoRoom;
  }
  start(host, now, {waiter});
  return Start::kWaiting;
}

void HTTPRequest::Lookup::Pending::start(const std::string& host,
                                         std::chrono::steady_clock::time_point now,
                                         std::vector<std::weak_ptr<Shared>> waiting) {
  const auto flight = flights.insert(flights.end(), Flight{host, now, std::move(waiting)});
  try {
    std::thread(_resolve, host, flight).detach();
  } catch (...) {
    flights.erase(flight);
    throw;
  }
}

// An address serves every request that waits for one of its host, whichever lookup each waits for.
// One that came after a request's limit is kept, since the next lookup may well take as long. Any
// answer that comes in time, a failure too, shows that the name server is quick again and says
// what the name is now: what was kept goes, and the requests wait for the name server as before. A
// late failure says nothing of the name but that the resolver gave up.
std::vector<std::weak_ptr<HTTPRequest::Lookup::Shared>> HTTPRequest::Lookup::Pending::answered(
    std::list<Flight>::iterator flight, const ErrorCode& error, const tcp::endpoint& server) {
  const auto now = std::chrono::steady_clock::now();
  const bool in_time = now - flight->started < kTimeLimit;
  std::vector<std::weak_ptr<Shared>> waiting;
  const auto take = [&waiting](Flight& from) {
    waiting.insert(waiting.end(), from.waiting.begin(), from.waiting.end());
    from.waiting.clear();
  };
  if (in_time) {
    kept.erase(flight->host);
  } else if (!error) {
    kept.insert_or_assign(flight->host, Kept{server, now});
  }
  if (error) {
    take(*flight);
  } else {
    for (Flight& other : flights) {
      if (other.host == flight->host) take(other);
    }
  }
  flights.erase(flight);
  return waiting;
}

HTTPRequest::Lookup::Lookup(const std::string& host, uint16_t port, Found found)
    : shared_(std::make_shared<Shared>()) {
  shared_->found = std::move(found);
  shared_->port = port;
  tcp::endpoint kept;
  switch (Pending::instance().wait_for(host, shared_, kept)) {
    case Pending::Start::kWaiting: break;
    case Pending::Start::kKept:
      kept.port(port);
      shared_->found({}, kept);
      break;
    case Pending::Start::kNoRoom:
      shared_->found(system_error_code(boost::system::errc::resource_unavailable_try_again), {});
      break;
  }
}

void HTTPRequest::Lookup::_resolve(const std::string& host, std::list<Flight>::iterator flight) {
  // A resolver of its own, on a loop of its own: the requests' loops may be gone by the end.
  boost::asio::io_context context;
  tcp::resolver resolver(context);
  ErrorCode error;
  const auto servers = resolver.resolve(tcp::v4(), host, "0", tcp::resolver::flags(), error);
  tcp::endpoint server = error ? tcp::endpoint() : *servers.begin();
  std::vector<std::weak_ptr<Shared>> waiting;
  {
    Pending& pending = Pending::instance();
    std::lock_guard lock(pending.mutex);
    waiting = pending.answered(flight, error, server);
  }
  for (const auto& waiter : waiting) {
    const auto shared = waiter.lock();
    if (!shared) continue;
    // Called under the lock, which is what keeps the request from going meanwhile; the call only
    // posts the answer to the request's loop.
    std::lock_guard lock(shared->mutex);
    server.port(shared->port);
    if (shared->found) shared->found(error, server);
  }
}

HTTPRequest::Lookup::~Lookup() {
  Found found;
  std::lock_guard lock(shared_->mutex);
  found.swap(shared_->found);
}

template <typename Next>
auto HTTPRequest::_then(Next next) {
  return [this, next](const ErrorCode& error, const auto&... results) {
    std::lock_guard lock(mutex_);
    if (error_) return;
    if (error) return _fail(error);
    next(results...);
  };
}

HTTPRequest::HTTPRequest(const std::string& host, uint16_t port, std::string_view method,
                         std::string_view path, std::string_view content_type,
                         std::string_view body)
    : request_(request_text(host, method, path, content_type, body)) {
  lookup_.emplace(host, port, [this](const ErrorCode& error, const tcp::endpoint& server) {
    boost::asio::post(context_, [this, error, server] {
      _then([this](const tcp::endpoint& found) { _connect(found); })(error, server);
    });
  });
  timer_.expires_after(kTimeLimit);
  timer_.async_wait([this](const ErrorCode& error) { _on_time_limit(error); });
  thread_ = std::thread([this] { context_.run(); });
}

void HTTPRequest::wait() {
  if (thread_.joinable()) thread_.join();
}

void HTTPRequest::cancel() {
  context_.stop();
  wait();
}

// On the loop, which alone touches the timer. Moving the timer aborts the wait on it, which the
// time limit's handler ignores; a deadline already past ends the exchange at once.
void HTTPRequest::end_by(std::chrono::steady_clock::time_point deadline) {
  boost::asio::post(context_, [this, deadline] {
    std::lock_guard lock(mutex_);
    if (error_ || complete_ || deadline >= timer_.expiry()) return;
    timer_.expires_at(deadline);
    timer_.async_wait([this](const ErrorCode& error) { _on_time_limit(error); });
  });
}

std::string HTTPRequest::body() const {
  std::lock_guard lock(mutex_);
  return response_.body();
}

int HTTPRequest::status() const {
  std::lock_guard lock(mutex_);
  return response_.status();
}

ErrorCode HTTPRequest::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

bool HTTPRequest::is_complete() const {
  std::lock_guard lock(mutex_);
  return complete_;
}

bool HTTPRequest::is_sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void HTTPRequest::_connect(const tcp::endpoint& server) {
  try {
    open_close_on_exec(socket_, tcp::v4());
  } catch (const boost::system::system_error& error) {
    return _fail(error.code());
  }
  socket_.async_connect(server, _then([this] { _send(); }));
}

void HTTPRequest::_send() {
  const auto sent = [this](size_t /*size*/) {
    sent_ = true;
    _receive();
  };
  boost::asio::async_write(socket_, boost::asio::buffer(request_), _then(sent));
}

void HTTPRequest::_receive() {
  socket_.async_receive(boost::asio::buffer(read_block_),
                        _then([this](size_t size) { _on_received(size); }));
}

void HTTPRequest::_on_received(size_t size) {
  switch (response_.feed({read_block_.data(), size})) {
    case HTTPResponse::Progress::kIncomplete: return _receive();
    case HTTPResponse::Progress::kMalformed:
      return _fail(system_error_code(boost::system::errc::protocol_error));
    case HTTPResponse::Progress::kTooLarge:
      return _fail(system_error_code(boost::system::errc::message_size));
    case HTTPResponse::Progress::kComplete: complete_ = true; timer_.cancel();
  }
}

void HTTPRequest::_on_time_limit(const ErrorCode& error) {
  if (error == boost::asio::error::operation_aborted) return;
  std::lock_guard lock(mutex_);
  if (error_ || complete_) return;
  error_ = error ? error : system_error_code(boost::system::errc::timed_out);
  context_.stop();
}

void HTTPRequest::_fail(const ErrorCode& error) {
  error_ = error;
  timer_.cancel();
}

}  // namespace kelo
