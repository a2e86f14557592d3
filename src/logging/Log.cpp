#include "logging/Log.h"

#include <array>

#include "base/Time.h"
#include "logging/AsyncLogger.h"

namespace kelo {

LoggerHandle g_logger;
std::atomic<bool> g_debugLoggingEnabled = false;

LoggerHandle::~LoggerHandle() {
  if (const auto logger = exchange(nullptr)) {
    logger->end(Logger::Clock::now() + AsyncLogger::kEndingLimit);
  }
}

std::shared_ptr<Logger> LoggerHandle::load() const {
  std::lock_guard lock(mutex_);
  return logger_;
}

std::shared_ptr<Logger> LoggerHandle::exchange(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(mutex_);
  logger_.swap(logger);
  return logger;
}

std::string log_line(LogLevel level, std::string_view file, unsigned line,
                     std::string_view message) {
  static constexpr std::array kLevelNames = {"DEBUG", "INFO", "WARNING", "ERROR"};
  const auto now = std::chrono::floor<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return safe_format("%#.3f %s %s:%u %s", to_seconds(now),
                     kLevelNames.at(static_cast<size_t>(level)), file, line, message);
}

std::string_view LogText::file() const {
  std::string_view name = path;
  name.remove_prefix(name.rfind('/') + 1);
  return name.substr(0, name.rfind('.'));
}

}  // namespace kelo
