#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kelo {

// Tells an HTTP endpoint, every half minute, that a broadcast is on the air, and once that it has
// ended. The lock guards the stop flag alone: no report is sent under it.
class OnAirThread {
 public:
  OnAirThread(std::string host, uint16_t port, std::string swarm);
  ~OnAirThread();

  // Returns at once, even while a report is on its way.
  void stop();

  // Waits for the report on its way, if any, and the off-air report that follows stop().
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
