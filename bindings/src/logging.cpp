#include "module.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <vector>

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
constexpr auto kSignalCheckPeriod = 50ms;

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

// Makes a chain afresh, as the begin call that installed it did.
using ChainRecipe = std::function<std::shared_ptr<Logger>()>;

// The chain and the recipe it was made by change together, so that a forked child can make a chain
// of its own, as a fresh process that had begun the same way. The child has only the thread that
// forked: the chain it inherits is never called or let go of there, since its locks and threads
// are the parent's, and the lines it had queued stay the parent's to post.
class Chains {
 public:
  Chains() {
    pthread_atfork(&Chains::_before_fork, &Chains::_after_fork_in_parent,
                   &Chains::_after_fork_in_child);
  }

  // Gives back the chain that goes.
  std::shared_ptr<Logger> install(ChainRecipe recipe, std::shared_ptr<Logger> chain) {
    std::lock_guard lock(mutex_);
    recipe_ = std::move(recipe);
    return g_logger.exchange(std::move(chain));
  }

 private:
  static void _before_fork();
  static void _after_fork_in_parent();
  static void _after_fork_in_child();

  std::mutex mutex_;
  ChainRecipe recipe_;
};

// Never destroyed, as the chains that a forked child inherits.
Chains& g_chains = *new Chains;

void Chains::_before_fork() {
  g_chains.mutex_.lock();
  g_logger.lock();
}

void Chains::_after_fork_in_parent() {
  g_logger.unlock();
  g_chains.mutex_.unlock();
}

// The inherited chain is put aside first, so that what the new one logs as it is made never reaches
// it. A chain that cannot be made, for want of a thread, leaves the child logging nothing, as a
// begin call that had failed would.
void Chains::_after_fork_in_child() {
  g_logger.unlock();
  g_chains.mutex_.unlock();
  static auto& inherited = *new std::vector<std::shared_ptr<Logger>>;
  if (auto parents = g_logger.exchange(nullptr)) inherited.push_back(std::move(parents));
  if (!g_chains.recipe_) return;
  try {
    g_logger.store(g_chains.recipe_());
  } catch (const std::exception&) {
    g_chains.recipe_ = nullptr;
  }
}

// An extended chain posts what it has queued, for one post's time limit at most. The script's
// thread waits for that in slices, without the interpreter lock, and a signal for the script, such
// as a Ctrl-C, ends the wait: the chain is then ended at once and drops what it still holds, as at
// the deadline. False with the signal's exception set.
bool end_chain(Logger& chain) {
  const auto end_by_the_limit = [&chain] {
    chain.end(Logger::Clock::now() + AsyncLogger::kEndingLimit);
  };
  std::future<void> ending;
  try {
    ending = std::async(std::launch::async, end_by_the_limit);
  } catch (const std::system_error&) {
    without_lock(end_by_the_limit);
    return true;
  }
  while (without_lock([&] { return ending.wait_for(kSignalCheckPeriod); }) !=
         std::future_status::ready) {
    if (PyErr_CheckSignals() != 0) {
      without_lock([&] {
        chain.end(Logger::Clock::now());
        ending.wait();
      });
      return false;
    }
  }
  return true;
}

// The chain that goes is ended here: an engine thread that still logs into a copy of it may be the
// last to let go of it, and must not be the one that waits.
bool install_logger(ChainRecipe recipe, std::shared_ptr<Logger> logger) {
  std::shared_ptr<Logger> previous = g_chains.install(std::move(recipe), std::move(logger));
  if (!previous) return true;
  const bool ended = end_chain(*previous);
  without_lock([&] { previous.reset(); });
  return ended;
}

PyObject* begin_standard_logging(PyObject* /*args*/) {
  ChainRecipe recipe = [] { return std::make_shared<StandardLogger>(); };
  auto chain = recipe();
  return install_logger(std::move(recipe), std::move(chain)) ? none() : nullptr;
}

// The environment is read under the lock, which the script's own changes to it take too; the log
// file is opened without it.
PyObject* begin_extended_logging(PyObject* args) {
  const char* tag = "";
  parse_arguments(args, "|s", &tag);
  const std::string path = data_directory() + "/vekelo.log";
  ChainRecipe recipe = [path, host = environment("KELO_LOG_HOST"),
                        token = environment("KELO_LOG_TOKEN"), tag = std::string(tag)] {
    auto file = std::make_shared<FileLogger>(path, kMaxLogFileSize, kLogFileCount);
    return std::make_shared<LoggerLogger>(std::make_shared<StandardLogger>(), file,
                                          make_remote_logger(host, token, tag.c_str()));
  };
  auto chain = without_lock(recipe);
  return install_logger(std::move(recipe), std::move(chain)) ? none() : nullptr;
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

PyObject* end_logging() { return install_logger(nullptr, nullptr) ? none() : nullptr; }

}  // namespace

void register_logging_functions(PyObject* module) {
  add_functions(module, {function<begin_standard_logging>("begin_standard_logging"),
                         function<begin_extended_logging>("begin_extended_logging"),
                         function<set_debug_logging_enabled>("set_debug_logging_enabled"),
                         function<log>("log"), function<end_logging>("end_logging")});
}

}  // namespace kelo
