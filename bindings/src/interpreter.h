#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <utility>

// The interpreter lock, and the ways in which native threads and objects live with it.
namespace kelo {

// Holds the interpreter lock, on any thread, and converts to false if it may not.
//
// Every entry is counted. When the script ends, close_interpreter_gate() turns new entries away and
// waits for those under way, since a thread must not be in the interpreter while it is torn down.
// Should the script's exit functions not have run it, the first entry after them shuts the gate.
class GILStateGuard {
 public:
  GILStateGuard();
  GILStateGuard(const GILStateGuard&) = delete;
  ~GILStateGuard();

  explicit operator bool() const { return entered_; }

 private:
  bool entered_ = false;
  // The thread had no interpreter state of its own, so the engine made it.
  bool engine_thread_ = false;
  PyGILState_STATE state_{};
};

// This thread is one of the engine's, running script code. Another thread may be waiting for it,
// so it must not wait for others.
bool is_engine_thread();

// Lets go of the object on a thread that nobody waits for. Call with the lock held.
void release_elsewhere(std::shared_ptr<void> object);

// Call with the lock held. The wait is bounded.
void close_interpreter_gate();

// The gate is closed and a callback has still not returned.
bool interpreter_gate_is_stuck();

// Gives up the interpreter lock, which this thread holds, while it waits for others that may want
// it.
class GILRelease {
 public:
  GILRelease() : state_(PyEval_SaveThread()) {}
  GILRelease(const GILRelease&) = delete;
  ~GILRelease() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* const state_;
};

// Makes a call that may wait, on the network, the disk or another thread, with the lock given up.
// The call touches no script object: its arguments are converted before it, its result after.
template <typename Call>
decltype(auto) without_lock(Call&& call) {
  const GILRelease unlocked;
  return std::forward<Call>(call)();
}

// A new reference, or null, that is released before the lock is.
struct ReleaseReference {
  void operator()(PyObject* object) const { Py_DECREF(object); }
};
using LocalReference = std::unique_ptr<PyObject, ReleaseReference>;

// A reference that any thread may copy and release. Once the gate has closed, a release leaves the
// object alone and a copy is null.
class PythonReference {
 public:
  // Needs the lock held, as having a plain pointer does.
  explicit PythonReference(PyObject* object) : object_(object) { Py_XINCREF(object_); }
  PythonReference(const PythonReference& other);
  PythonReference(PythonReference&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)) {}
  ~PythonReference();

  PythonReference& operator=(PythonReference other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  PyObject* get() const { return object_; }

 private:
  PyObject* object_ = nullptr;
};

enum class Destruction { kQuick, kJoinsThreads };

// The native object behind a script object, as script calls hold it. The handle and its copies are
// for threads that hold the lock; the last of them gives it up while the object goes.
//
// Another script call may run in that window, so a handle is never assigned in place, which would
// leave the old value in the field for that call to copy and release again. A field is replaced by
// an exchange instead: it holds the new object before the old one is released, and every call
// finds the one or the other alive.
template <typename T>
class NativeHandle {
 public:
  NativeHandle() = default;
  NativeHandle(const NativeHandle&) = default;
  NativeHandle(NativeHandle&&) noexcept = default;
  NativeHandle& operator=(const NativeHandle&) = delete;
  // Empty before the object goes, in the order of a replacement.
  ~NativeHandle() { const std::shared_ptr<T> released = std::move(object_); }

  void replace(NativeHandle replacement) {
    const std::shared_ptr<T> released = std::exchange(object_, std::move(replacement.object_));
  }

  T* operator->() const { return object_.get(); }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  template <typename U, typename... Args>
  friend NativeHandle<U> make_native(Destruction destruction, Args&&... args);

  explicit NativeHandle(std::shared_ptr<T> object) : object_(std::move(object)) {}

  std::shared_ptr<T> object_;
};

// Makes the native object behind a script object.
//
// An object that joins threads as it goes is let go of elsewhere when an engine thread drops it:
// one of the threads it joins may be waiting for that very thread, as a job that stops a server
// waits for the sampler whose callback drops the job's manager. What it gives up without waiting,
// such as its ports or its listener, it gives up at once, so that the script may take them again
// straight away; unless the engine still uses it, as a running server uses a factory that the
// script has replaced.
template <typename T, typename... Args>
NativeHandle<T> make_native(Destruction destruction, Args&&... args) {
  auto* owner = new std::shared_ptr<T>(std::make_shared<T>(std::forward<Args>(args)...));
  return NativeHandle<T>(std::shared_ptr<T>(owner->get(), [owner, destruction](T* /*object*/) {
    if (destruction == Destruction::kJoinsThreads) {
      // The process is ending, and would never get past the join.
      if (interpreter_gate_is_stuck()) return;
      if (is_engine_thread()) {
        if constexpr (requires(T & object) { object.interrupt(); }) {
          if (owner->use_count() == 1) without_lock([&] { (*owner)->interrupt(); });
        }
        release_elsewhere(std::move(*owner));
        delete owner;
        return;
      }
    }
    const GILRelease unlocked;
    delete owner;
  }));
}

}  // namespace kelo
