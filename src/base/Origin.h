#pragma once

namespace kelo {

// Tells an object that this process made from one that it inherited through a fork.
//
// An inherited object belongs to the process that made it. Its threads did not come with the fork,
// a lock of its may stay held for ever, and the kernel objects behind its descriptors, such as an
// event queue and its registrations, or a socket's shutdown, are shared with that process. So
// whatever the child does with it must leave those alone, and wait for nothing.
class Origin {
 public:
  Origin();

  bool is_inherited() const;

 private:
  const unsigned forks_;
};

}  // namespace kelo
