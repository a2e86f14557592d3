#include "module.h"

#include <algorithm>
#include <cstdlib>

#include "base/Time.h"
#include "logging/AsyncLogger.h"
#include "logging/BufferLogger.h"
#include "logging/FileLogger.h"
#include "logging/FilterLogger.h"
#include "logging/Log.h"
#include "logging/LoggerLogger.h"
#include "logging/StandardLogger.h"
#include "net/LogglyLogger.h"
#include "settings/DataDirectory.h"

namespace kelo {
namespace {

constexpr unsigned kMaxLogFileSize = 1 << 20;
constexpr unsigned kLogFileCount = 5;
constexpr auto kRemoteBatchInterval = 2s;
constexpr size_t kRemoteBatchCharacters = 512;

struct LevelName {
  std::string_view name;
  LogLevel level;
};

constexpr auto kLevelNames = std::to_array<LevelName>({
    {"DEBUG", LogLevel::kDebug},
    {"INFO", LogLevel::kInfo},
    {"WARNING", LogLevel::kWarning},
    {"ERROR", LogLevel::kError},
    {"CRITICAL", LogLevel::kError},
});

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::shared_ptr<Logger> make_remote_logger(std::string host, std::string token, const char* tag) {
  auto poster = std::make_shared<LogglyLogger>(std::move(host), std::move(token), tag);
  auto batches = std::make_shared<BufferLogger>(std::make_shared<AsyncLogger>(poster),
                                                kRemoteBatchInterval, kRemoteBatchCharacters);
  return std::make_shared<FilterLogger>(batches, LogLevel::kWarning);
}

// The chain that goes is ended here, without the interpreter lock: an extended one posts what it
// has queued, for one post's time limit at most. An engine thread that still logs into a copy of it
// may be the last to let go of it, and must not be the one that waits.
void install_logger(std::shared_ptr<Logger> logger) {
  std::shared_ptr<Logger> previous = g_logger.exchange(std::move(logger));
  if (!previous) return;
  const GILRelease unlocked;
  previous->end(Logger::Clock::now() + AsyncLogger::kEndingLimit);
  previous.reset();
}

PyObject* begin_standard_logging(PyObject* /*args*/) {
  install_logger(std::make_shared<StandardLogger>());
  return none();
}

// The environment is read under the lock, which the script's own changes to it take too; the log
// file is opened without it.
PyObject* begin_extended_logging(PyObject* args) {
  const char* tag = "";
  parse_arguments(args, "|s", &tag);
  const std::string path = data_directory() + "/vekelo.log";
  std::string host = environment("KELO_LOG_HOST");
  std::string token = environment("KELO_LOG_TOKEN");
  install_logger(without_lock([&]() -> std::shared_ptr<Logger> {
    auto file = std::make_shared<FileLogger>(path, kMaxLogFileSize, kLogFileCount);
    return std::make_shared<LoggerLogger>(
        std::make_shared<StandardLogger>(), file,
        make_remote_logger(std::move(host), std::move(token), tag));
  }));
  return none();
}

PyObject* set_debug_logging_enabled(PyObject* args) {
  PyObject* enabled = nullptr;
  parse_arguments(args, "O", &enabled);
  g_debugLoggingEnabled = is_true(enabled);
  return none();
}

PyObject* log(PyObject* args) {
  const char* level_name = nullptr;
  const char* file = nullptr;
  unsigned line = 0;
  const char* message = nullptr;
  parse_arguments(args, "ssIs", &level_name, &file, &line, &message);
  const auto* found = std::ranges::find(kLevelNames, level_name, &LevelName::name);
  require(found != kLevelNames.end(), "invalid logging level");
  // A full console or a slow disk may hold the line up. The texts belong to the arguments, which
  // the caller keeps.
  without_lock([&] { log_message(found->level, file, line, "%s", message); });
  return none();
}

PyObject* end_logging() {
  install_logger(nullptr);
  return none();
}

}  // namespace

void register_logging_functions(PyObject* module) {
  add_functions(module, {function<begin_standard_logging>("begin_standard_logging"),
                         function<begin_extended_logging>("begin_extended_logging"),
                         function<set_debug_logging_enabled>("set_debug_logging_enabled"),
                         function<log>("log"), function<end_logging>("end_logging")});
}

}  // namespace kelo
