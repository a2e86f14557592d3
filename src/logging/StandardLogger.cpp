#include "logging/StandardLogger.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <string>

namespace kelo {
namespace {

// The lock of each stream keeps the lines of the engine's threads whole where one write does not,
// as on a full pipe, which takes a long line in parts. Only the console's own writes take it. A
// forked child, which has only the thread that forked, makes it anew, as the C library does with
// its streams' locks.
struct Console {
  Console() { pthread_atfork(nullptr, nullptr, &Console::_after_fork_in_child); }

  static void _after_fork_in_child();

  std::mutex out;
  std::mutex error;
};

// Never destroyed: engine threads may log until the process is gone.
Console& g_console = *new Console;

void Console::_after_fork_in_child() {
  new (&g_console.out) std::mutex;
  new (&g_console.error) std::mutex;
}

// Only a signal is waited out; any other failure drops what is left.
void write_line(int descriptor, std::mutex& mutex, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  std::string_view rest = text;
  std::lock_guard lock(mutex);
  while (!rest.empty()) {
    const ssize_t written = ::write(descriptor, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

void write_line(std::FILE* stream, std::string_view line) {
  std::fprintf(stream, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stream);
}

void StandardLogger::log(LogLevel level, std::string_view line) {
  if (level == LogLevel::kInfo) {
    write_line(STDOUT_FILENO, g_console.out, line);
  } else {
    write_line(STDERR_FILENO, g_console.error, line);
  }
}

}  // namespace kelo
