#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kelo {

// Tells an HTTP endpoint, every half minute, that a broadcast is on the air, and once that it has
// ended.
//
// The endpoint knows a broadcast by its swarm id alone, and a seed published again at once makes a
// new stream of the same id while the old one's reports may still wait for a slow endpoint. So the
// reporters of one id and endpoint, in the whole process, share an airing, which keeps an off-air
// report from reaching the endpoint after a later on-air one. The off-air report is sent only by
// the last of them to stop, since the id is still on the air while another reports it. An off-air
// report still on its way when a new stream of the id starts is cut short, and the new on-air
// report waits for it to end: whatever of it went out went first, and the rest never goes. The
// airing's lock guards its state and the stop flags of its reporters: no report is sent under it.
class OnAirThread {
 public:
  OnAirThread(std::string host, uint16_t port, std::string swarm);
  ~OnAirThread();

  // Returns at once, even while a report is on its way.
  void stop();

  // Waits for the report on its way, if any, and the off-air report that follows stop().
  void join();

 private:
  struct Airing;
  struct OffAir;
  class ShownRequest;

  void _run();
  void _cut_off_air_reports_short();
  void _end_off_air();
  void _send_on_air() const { _report("on-air", "/on_air?swarm="); }
  void _send_off_air(OffAir& off_air) const { _report("off-air", "/off_air?swarm=", &off_air); }
  // An off-air report is shown to the airing while it is on its way.
  void _report(const char* kind, const char* path, OffAir* off_air = nullptr) const;

  const std::string host_;
  const std::string swarm_;
  const uint16_t port_;
  const std::shared_ptr<Airing> airing_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kelo
