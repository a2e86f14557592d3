#include "interpreter.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/Time.h"
#include "logging/Log.h"

namespace kelo {
namespace {

constexpr auto kMaxWaitForCallbacks = 2s;

class Gate {
 public:
  // A thread that is inside may go on entering, so that it can finish what it began.
  bool enter() {
    if (depth_ == 0) {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      ++threads_inside_;
    }
    ++depth_;
    return true;
  }

  void leave() {
    if (--depth_ > 0) return;
    std::lock_guard lock(mutex_);
    --threads_inside_;
    left_.notify_all();
  }

  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    left_.wait_for(lock, kMaxWaitForCallbacks, [this] { return threads_inside_ == 0; });
  }

  bool is_stuck() {
    std::lock_guard lock(mutex_);
    return closed_ && threads_inside_ > 0;
  }

 private:
  static inline thread_local int depth_ = 0;

  std::mutex mutex_;
  std::condition_variable left_;
  int threads_inside_ = 0;
  bool closed_ = false;
};

// Never destroyed: engine threads may knock until the process is gone.
Gate& g_gate = *new Gate;

thread_local bool t_engineThread = false;

// Lets go of objects on a thread of its own, which nothing ever waits for. It starts with the first
// object and never ends, since an object may come as the process ends. One whose release waits for
// a thread that never ends holds up those behind it, as it would have held up the thread that let
// go of it.
class Reaper {
 public:
  // False if no thread can be made for it.
  bool take(std::shared_ptr<void>& object) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread(&Reaper::_run, this);
      } catch (const std::system_error& error) {
        log_error("unable to start the thread that releases objects: %s", error.what());
        return false;
      }
    }
    queue_.push_back(std::move(object));
    due_.notify_one();
    return true;
  }

 private:
  [[noreturn]] void _run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      due_.wait(lock, [this] { return !queue_.empty(); });
      std::shared_ptr<void> object = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      object.reset();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable due_;
  std::deque<std::shared_ptr<void>> queue_;
  std::thread thread_;
};

Reaper& g_reaper = *new Reaper;

}  // namespace

GILStateGuard::GILStateGuard() : entered_(g_gate.enter()) {
  if (!entered_) return;
  engine_thread_ = PyGILState_GetThisThreadState() == nullptr;
  state_ = PyGILState_Ensure();
  if (engine_thread_) t_engineThread = true;
}

GILStateGuard::~GILStateGuard() {
  if (!entered_) return;
  if (engine_thread_) t_engineThread = false;
  PyGILState_Release(state_);
  g_gate.leave();
}

bool is_engine_thread() { return t_engineThread; }

// Without a thread for it, the object is kept: a leak is better than a wait that never ends.
void release_elsewhere(std::shared_ptr<void> object) {
  if (!g_reaper.take(object)) new std::shared_ptr<void>(std::move(object));
}

void close_interpreter_gate() {
  const GILRelease unlocked;
  g_gate.close();
}

bool interpreter_gate_is_stuck() { return g_gate.is_stuck(); }

PythonReference::PythonReference(const PythonReference& other) {
  if (!other.object_) return;
  if (const GILStateGuard locked{}) {
    object_ = other.object_;
    Py_INCREF(object_);
  }
}

PythonReference::~PythonReference() {
  if (!object_) return;
  if (const GILStateGuard locked{}) Py_DECREF(object_);
}

}  // namespace kelo
