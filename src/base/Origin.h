#pragma once

#include <atomic>

namespace kelo {

// The forks that led to this process. Only the one thread of a new child counts it.
inline std::atomic<unsigned> g_forkCount{0};

// Tells an object that this process made from one that it inherited through a fork.
//
// An inherited object belongs to the process that made it. Its threads did not come with the fork,
// a lock of its may stay held for ever, and the kernel objects behind its descriptors, such as an
// event queue and its registrations, or a socket's shutdown, are shared with that process. So
// whatever the child does with it must leave those alone, and wait for nothing.
class Origin {
 public:
  Origin();

  bool is_inherited() const { return forks_ != g_forkCount.load(std::memory_order_relaxed); }

 private:
  const unsigned forks_;
};

}  // namespace kelo
