#include "logging/StandardLogger.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kelo {
namespace {

// Only a signal is waited out; any other failure drops what is left.
void write_line(int descriptor, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  std::string_view rest = text;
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
  write_line(level == LogLevel::kInfo ? STDOUT_FILENO : STDERR_FILENO, line);
}

}  // namespace kelo
