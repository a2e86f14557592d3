#include "interpreter.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

// A child forked on any thread but the main one has no thread that will finalise the interpreter
// and end the process: such a process ends when its last thread does, and the engine's threads,
// such as the log chain's worker, would keep it for ever. So the child follows the script's
// threads, and once the last of them has gone it ends as it would have without the engine's:
// with exit(0).
//
// The parent's other threads did not come with the fork, but their states stay in the interpreter;
// they are noted as the child begins. Every other thread is followed by a marker in its state's
// dictionary, which the interpreter releases as the thread ends. A thread that forked in a callback
// is one of the parent's engine threads: it must not go back to the parent's object that called
// it, so once the callback has returned it waits for good.
class Orphan {
 public:
  Orphan() {
    pthread_key_create(&look_again_at_exit_, &Orphan::_look_again_at_exit);
    pthread_atfork(&Orphan::_before_fork, nullptr, &Orphan::_after_fork_in_child);
  }

  // An engine thread has left the interpreter, and given up its state.
  static void engine_thread_left();

 private:
  static void _before_fork();
  static void _after_fork_in_child();
  static void _look_again_at_exit(void* /*orphan*/) { _look_again(); }
  static void _thread_ended(PyObject* /*marker*/);

  // Ends the process if no thread of the script's is left.
  static void _look_again();
  // Needs the lock held. Marks every thread of the script's but this one, and tells whether there
  // is any.
  bool _follow_threads(PyThreadState* self);

  static constexpr const char* kMarker = "kelo: the end of this thread";

  static inline thread_local bool t_forksOnTheMainThread = false;
  static inline thread_local bool t_looksAgain = false;
  static inline thread_local bool t_stranded = false;

  pthread_key_t look_again_at_exit_{};
  bool has_main_thread_ = true;
  std::vector<PyThreadState*> parents_threads_;
};

// Never destroyed, as the threads that it follows may end as the process does.
Orphan& g_orphan = *new Orphan;

void Orphan::engine_thread_left() {
  if (g_orphan.has_main_thread_) return;
  if (std::exchange(t_looksAgain, false)) _look_again();
  if (!t_stranded) return;
  _look_again();
  while (true) ::pause();
}

// Another thread may be about to become the child's only one, and may even be the process's main
// thread, whose number is the process's.
void Orphan::_before_fork() {
  t_forksOnTheMainThread = g_orphan.has_main_thread_ && gettid() == getpid();
}

// Only a fork by the script, whose thread holds the interpreter lock, is followed.
void Orphan::_after_fork_in_child() {
  PyThreadState* const self = PyGILState_GetThisThreadState();
  if (t_forksOnTheMainThread || self == nullptr || self != _PyThreadState_Current) return;
  g_orphan.has_main_thread_ = false;
  g_orphan.parents_threads_.clear();
  for (PyThreadState* state = PyInterpreterState_ThreadHead(self->interp); state != nullptr;
       state = PyThreadState_Next(state)) {
    if (state != self) g_orphan.parents_threads_.push_back(state);
  }
  if (t_engineThread) {
    t_stranded = true;
  } else {
    pthread_setspecific(g_orphan.look_again_at_exit_, &g_orphan);
  }
}

// Runs as the thread ends, or as an engine thread gives its state up; the look comes after that.
void Orphan::_thread_ended(PyObject* /*marker*/) {
  t_looksAgain = true;
  pthread_setspecific(g_orphan.look_again_at_exit_, &g_orphan);
}

void Orphan::_look_again() {
  const PyGILState_STATE state = PyGILState_Ensure();
  const bool alone = !g_orphan._follow_threads(PyGILState_GetThisThreadState());
  PyGILState_Release(state);
  if (alone) std::exit(0);
}

bool Orphan::_follow_threads(PyThreadState* self) {
  bool any = false;
  for (PyThreadState* state = PyInterpreterState_ThreadHead(self->interp); state != nullptr;
       state = PyThreadState_Next(state)) {
    if (state == self || std::ranges::find(parents_threads_, state) != parents_threads_.end()) {
      continue;
    }
    any = true;
    if (state->dict == nullptr) state->dict = PyDict_New();
    if (state->dict == nullptr || PyDict_GetItemString(state->dict, kMarker) != nullptr) continue;
    const LocalReference marker(PyCapsule_New(&g_orphan, kMarker, &Orphan::_thread_ended));
    if (marker) PyDict_SetItemString(state->dict, kMarker, marker.get());
  }
  PyErr_Clear();
  return any;
}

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
  if (engine_thread_) Orphan::engine_thread_left();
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
