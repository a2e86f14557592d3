#pragma once

#include <functional>

#include "base/Time.h"

namespace kelo {

// The clock and the timers that the engine runs on. Any thread may call it, with its own lock held.
class Scheduler {
 public:
  using Job = std::function<void()>;

  // Never jumps and never goes back.
  virtual Microseconds time() const {
    return std::chrono::duration_cast<Microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }

  // Runs the job once on the scheduler's thread, no earlier than the delay and never inside this
  // call. A job cannot be cancelled: one that may have become pointless checks when it runs.
  virtual void schedule(Job job, Microseconds delay) = 0;

 protected:
  ~Scheduler() = default;
};

}  // namespace kelo
