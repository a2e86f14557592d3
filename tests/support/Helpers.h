#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ByteArray.h"
#include "base/Bytes.h"
#include "base/Time.h"
#include "logging/Logger.h"
#include "net/Endpoint.h"

namespace kelo {

// Blanks are ignored.
Bytes from_hex(std::string_view hex);
std::string to_hex(ByteSpan bytes);

// The bytes first, first + 1 and so on.
template <size_t N>
ByteArray<N> counting_bytes(uint8_t first = 0) {
  ByteArray<N> bytes;
  for (uint8_t& byte : bytes) byte = first++;
  return bytes;
}

// Sends a UDP datagram from any address, as a forger can. It needs a raw socket, which the root of
// a network namespace may open. False, with errno set, when it could not be sent.
bool send_forged(ByteSpan data, const Endpoint& from, const Endpoint& to);

// Waits for a condition that another thread brings about.
bool eventually(const std::function<bool()>& condition, Microseconds limit = 20s);

// On the real clock.
Microseconds time_taken(const std::function<void()>& action);
// On the calling thread's own clock, which runs only while it does, however busy the machine.
Microseconds processor_time_taken(const std::function<void()>& action);

size_t thread_count();
size_t descriptor_count();

// The address sanitizer's allocator takes none of its locks across a fork, so a child forked while
// another thread allocates may wait for ever on a lock that no thread of its own holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kForksWhileThreadsAllocate = false;
#else
constexpr bool kForksWhileThreadsAllocate = true;
#endif

// Runs the body in a forked child, which then ends, and gives the child's exit status: the body's
// result, or -1 if the child did not end by itself within the limit.
int in_a_child(const std::function<int()>& body, Microseconds limit = 5s);

// A list that other threads add to.
template <typename T>
class Collected {
 public:
  void add(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }

  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

  // All there is once there are that many, or once waiting is no use.
  std::vector<T> wait_for(size_t count) const {
    eventually([&] { return items().size() >= count; });
    return items();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> items_;
};

struct RecordingLogger : Logger, Collected<std::pair<LogLevel, std::string>> {
  void log(LogLevel level, std::string_view line) override { add({level, std::string(line)}); }
};

// The process's logger for as long as it exists.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  std::vector<std::string> lines() const;
  size_t count(std::string_view text) const;
  bool wait_for(std::string_view text, size_t times = 1) const;

 private:
  const std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory() { std::filesystem::remove_all(path_); }

  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> names() const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view contents);

}  // namespace kelo
