#include "net/LogglyLogger.h"

#include "net/HTTPRequest.h"

namespace kelo {
namespace {

constexpr uint16_t kServicePort = 80;

}  // namespace

LogglyLogger::LogglyLogger(std::string host, std::string token, std::string tag)
    : host_(std::move(host)), token_(std::move(token)), tag_(std::move(tag)) {}

void LogglyLogger::log(LogLevel /*level*/, std::string_view text) {
  if (host_.empty() || token_.empty()) return;
  std::string body = tag_.empty() ? "" : tag_ + "\n";
  body += text;
  try {
    HTTPRequest(host_, kServicePort, "POST", "/inputs/" + token_, "text/plain", body).wait();
  } catch (const std::exception&) {
    // Out of descriptors or threads, which is just when there are errors to post.
  }
}

}  // namespace kelo
