#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kelo {

// Tells an HTTP endpoint, every half minute, that a broadcast is on the air, and once that it has
// ended. Its thread holds the lock, which guards the stop flag, except between reports.
class OnAirThread {
 public:
  OnAirThread(std::string host, uint16_t port, std::string swarm);
  ~OnAirThread();

  // Waits for a report in progress.
  void stop();

  // Waits for the off-air report that follows stop().
  void join();

 private:
  void _run();
  void _send_on_air() const { _report("on-air", "/on_air?swarm="); }
  void _send_off_air() const { _report("off-air", "/off_air?swarm="); }
  void _report(const char* kind, const char* path) const;

  const std::string host_;
  const std::string swarm_;
  const uint16_t port_;
  std::mutex mutex_;
  std::condition_variable wake_up_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kelo
