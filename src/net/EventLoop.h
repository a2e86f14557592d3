#pragma once

#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "base/Origin.h"
#include "logging/Log.h"

namespace kelo {

// An Asio context and the one thread that runs it. A handler that throws is logged and the loop
// goes on. Handlers still pending when the loop is destroyed are dropped unrun.
class EventLoop {
 public:
  // The name, and the place where it was written, appear in the thread's log lines.
  explicit EventLoop(LogText name) : name_(name) {}
  ~EventLoop() { stop(); }

  boost::asio::io_context& context() { return context_; }

  // The thread holds `owner` until it ends. Pass the object that contains this loop if one of its
  // own handlers may call stop().
  void start(std::shared_ptr<void> owner = nullptr);

  // Waits for the running handler, unless it is the caller; no other handler runs afterwards. The
  // child of a fork has no thread started before it, and waits for none.
  void stop();

  // Made by a process that this one was forked from. Such a loop is left as it is: its thread is
  // that process's, and its event queue, which the two share, holds that process's registrations.
  // Its owner must not destroy it either, since destruction takes every socket of the loop out of
  // the queue.
  bool is_inherited() const { return origin_.is_inherited(); }

 private:
  void _run();

  const LogText name_;
  boost::asio::io_context context_;
  std::thread thread_;
  const Origin origin_;
};

}  // namespace kelo
