#include "net/LogglyLogger.h"

#include "net/HTTPRequest.h"

namespace kelo {
namespace {

constexpr uint16_t kServicePort = 80;

bool is_server_error(int status) { return status >= 500 && status < 600; }

}  // namespace

LogglyLogger::LogglyLogger(std::string host, std::string token, std::string tag)
    : host_(std::move(host)), token_(std::move(token)), tag_(std::move(tag)) {}

// Without its settings it passes everything on to nowhere.
Logger::Delivery LogglyLogger::deliver(LogLevel /*level*/, std::string_view text) {
  if (host_.empty() || token_.empty()) return Delivery::kPassed;
  std::string body = tag_.empty() ? "" : tag_ + "\n";
  body += text;
  try {
    return _post(body);
  } catch (const std::exception&) {
    // Out of descriptors or threads, which is just when there are errors to post.
    return Delivery::kRefused;
  }
}

// It holds nothing back: a post cut off at the deadline has been passed on, and is lost as any
// other post that fails.
size_t LogglyLogger::end(Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  if (deadline_ && *deadline_ <= deadline) return 0;
  deadline_ = deadline;
  if (posting_) posting_->end_by(deadline);
  return 0;
}

// The post is known to end() only while it waits, and never once it is going.
Logger::Delivery LogglyLogger::_post(const std::string& body) {
  {
    std::lock_guard lock(mutex_);
    if (deadline_ && Clock::now() >= *deadline_) return Delivery::kLost;
  }
  HTTPRequest request(host_, kServicePort, "POST", "/inputs/" + token_, "text/plain", body);
  {
    std::lock_guard lock(mutex_);
    if (deadline_) request.end_by(*deadline_);
    posting_ = &request;
  }
  request.wait();
  {
    std::lock_guard lock(mutex_);
    posting_ = nullptr;
  }
  // A server error says that the service had the post and could not keep it. It is not tried
  // again: a batch that the service fails on would fail again, and hold up every line behind it.
  if (request.is_complete()) {
    return is_server_error(request.status()) ? Delivery::kLost : Delivery::kPassed;
  }
  if (request.is_sent()) return Delivery::kPassed;
  return request.error() == boost::system::errc::resource_unavailable_try_again ? Delivery::kRefused
                                                                                : Delivery::kLost;
}

}  // namespace kelo
