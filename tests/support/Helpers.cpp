#include "support/Helpers.h"

#include <fstream>
#include <thread>

#include "logging/Log.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

size_t entry_count(const char* directory) {
  return std::distance(fs::directory_iterator(directory), fs::directory_iterator());
}

}  // namespace

Bytes from_hex(std::string_view hex) {
  std::string digits(hex);
  std::erase(digits, ' ');
  Bytes bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

std::string to_hex(ByteSpan bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : bytes) hex += {kDigits[byte / 16], kDigits[byte % 16]};
  return hex;
}

bool eventually(const std::function<bool()>& condition, Microseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

Microseconds time_taken(const std::function<void()>& action) {
  const auto start = Clock::now();
  action();
  return std::chrono::duration_cast<Microseconds>(Clock::now() - start);
}

size_t thread_count() { return entry_count("/proc/self/task"); }
size_t descriptor_count() { return entry_count("/proc/self/fd"); }

LogCapture::LogCapture() { g_logger.store(logger_); }
LogCapture::~LogCapture() { g_logger.store(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> lines;
  for (const auto& [level, line] : logger_->items()) lines.push_back(line);
  return lines;
}

size_t LogCapture::count(std::string_view text) const {
  return std::ranges::count_if(
      lines(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

bool LogCapture::wait_for(std::string_view text, size_t times) const {
  return eventually([&] { return count(text) >= times; });
}

TemporaryDirectory::TemporaryDirectory() : path_(fs::temp_directory_path() / "kelo-XXXXXX") {
  if (!::mkdtemp(path_.data())) throw std::system_error(errno, std::system_category());
}

std::vector<std::string> TemporaryDirectory::names() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

std::string read_file(const std::string& path) {
  std::ostringstream contents;
  contents << std::ifstream(path).rdbuf();
  return contents.str();
}

void write_file(const std::string& path, std::string_view contents) {
  std::ofstream(path) << contents;
}

}  // namespace kelo
