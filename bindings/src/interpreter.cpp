#include "interpreter.h"

#include <pthread.h>

#include <condition_variable>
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
  Gate() {
    pthread_atfork(&Gate::_before_fork, &Gate::_after_fork_in_parent, &Gate::_after_fork_in_child);
  }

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

  // Turns new entries away, without waiting for those under way.
  void shut() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  bool is_stuck() {
    std::lock_guard lock(mutex_);
    return closed_ && threads_inside_ > 0;
  }

  bool is_outside() const { return depth_ == 0; }

 private:
  // The child has only the thread that forked, which may be inside: the others' entries are not its
  // own, and must not hold up its end.
  static void _before_fork();
  static void _after_fork_in_parent();
  static void _after_fork_in_child();

  static inline thread_local int depth_ = 0;

  std::mutex mutex_;
  std::condition_variable left_;
  int threads_inside_ = 0;
  bool closed_ = false;
};

// Never destroyed: engine threads may knock until the process is gone.
Gate& g_gate = *new Gate;

void Gate::_before_fork() { g_gate.mutex_.lock(); }
void Gate::_after_fork_in_parent() { g_gate.mutex_.unlock(); }

void Gate::_after_fork_in_child() {
  g_gate.threads_inside_ = depth_ > 0 ? 1 : 0;
  g_gate.mutex_.unlock();
}

thread_local bool t_engineThread = false;

}  // namespace

// Once the interpreter is being torn down, whatever the script did with its exit functions, the
// gate shuts. That is asked before the lock is taken, since it may no longer be taken once the
// interpreter has gone, and again under it, which settles it for a thread that came just then.
GILStateGuard::GILStateGuard() {
  const bool first_entry = g_gate.is_outside();
  if (first_entry && !Py_IsInitialized()) g_gate.shut();
  if (!g_gate.enter()) return;
  engine_thread_ = PyGILState_GetThisThreadState() == nullptr;
  state_ = PyGILState_Ensure();
  if (first_entry && !Py_IsInitialized()) {
    PyGILState_Release(state_);
    g_gate.shut();
    g_gate.leave();
    return;
  }
  entered_ = true;
  if (engine_thread_) t_engineThread = true;
}

GILStateGuard::~GILStateGuard() {
  if (!entered_) return;
  if (engine_thread_) t_engineThread = false;
  PyGILState_Release(state_);
  g_gate.leave();
}

bool is_engine_thread() { return t_engineThread; }

// Each on a thread of its own, which nothing waits for, so that one release that never ends holds
// up no other. Without a thread for it, the object is kept: a leak is better than a wait that never
// ends.
void release_elsewhere(std::shared_ptr<void> object) {
  auto* const held = new std::shared_ptr<void>(std::move(object));
  try {
    std::thread([held] { delete held; }).detach();
  } catch (const std::system_error& error) {
    without_lock(
        [&] { log_error("unable to start a thread that releases an object: %s", error.what()); });
  }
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
