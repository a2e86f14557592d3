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
// reporters of one id and endpoint, in the whole process, share an airing: the off-air report is
// sent only by the last of them to stop, since the id is still on the air while another reports it,
// and an on-air report waits for an off-air report of the id that is on its way, so that it never
// arrives first. The airing's lock guards its state and the stop flags of its reporters: no report
// is sent under it.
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

  void _run();
  bool _is_last_to_stop();
  void _send_on_air() const { _report("on-air", "/on_air?swarm="); }
  void _send_off_air() const { _report("off-air", "/off_air?swarm="); }
  void _report(const char* kind, const char* path) const;

  const std::string host_;
  const std::string swarm_;
  const uint16_t port_;
  const std::shared_ptr<Airing> airing_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kelo
