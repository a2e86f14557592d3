#include "logging/StandardLogger.h"

namespace kelo {

void write_line(std::FILE* stream, std::string_view line) {
  std::fprintf(stream, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stream);
}

void StandardLogger::log(LogLevel level, std::string_view line) {
  write_line(level == LogLevel::kInfo ? stdout : stderr, line);
}

}  // namespace kelo
