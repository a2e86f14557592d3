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
class GILStateGuard {
 public:
  GILStateGuard();
  GILStateGuard(const GILStateGuard&) = delete;
  ~GILStateGuard();

  explicit operator bool() const { return entered_; }

 private:
  const bool entered_;
  PyGILState_STATE state_{};
};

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

// Makes the native object behind a script object. The handle and its copies are for threads that
// hold the lock; the last of them gives it up while the object goes.
template <typename T, typename... Args>
std::shared_ptr<T> make_native(Destruction destruction, Args&&... args) {
  auto* owner = new std::shared_ptr<T>(std::make_shared<T>(std::forward<Args>(args)...));
  return {owner->get(), [owner, destruction](T* /*object*/) {
            // The process is ending, and would never get past the join.
            if (destruction == Destruction::kJoinsThreads && interpreter_gate_is_stuck()) return;
            const GILRelease unlocked;
            delete owner;
          }};
}

}  // namespace kelo
