#include "support/Helpers.h"

#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <thread>

#include "base/ByteWriter.h"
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

bool send_forged(ByteSpan data, const Endpoint& from, const Endpoint& to) {
  constexpr size_t kIpHeader = 20;
  constexpr size_t kUdpHeader = 8;
  const ByteWriter datagram =
      ByteWriter()
          .u8(0x45)  // IPv4 with a header of five words.
          .u8(0)
          .u16(kIpHeader + kUdpHeader + data.size())
          .u32(0)
          .u8(2)
          .u8(IPPROTO_UDP)
          .u16(0)  // The kernel writes the header's checksum; the UDP one may be left out.
          .u32(from.address().to_v4().to_uint())
          .u32(to.address().to_v4().to_uint())
          .u16(from.port())
          .u16(to.port())
          .u16(kUdpHeader + data.size())
          .u16(0)
          .bytes(data);
  const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (raw < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
  const ByteSpan bytes = datagram;
  const bool sent =
      ::sendto(raw, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
               sizeof(address)) == static_cast<ssize_t>(bytes.size());
  ::close(raw);
  return sent;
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

int in_a_child(const std::function<int()>& body, Microseconds limit) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit);
  if (ended) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

Microseconds processor_time_taken(const std::function<void()>& action) {
  const auto now = [] {
    timespec time{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
  };
  const auto start = now();
  action();
  return std::chrono::duration_cast<Microseconds>(now() - start);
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
