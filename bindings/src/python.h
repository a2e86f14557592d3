#pragma once

#include "interpreter.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "base/Bytes.h"

// How functions and types are declared to the interpreter.
//
// A script-facing function or method is written as `PyObject* f(PyObject* args)`, or as
// `PyObject* f()` if it takes no arguments. It reports an error by throwing, and whatever it throws
// reaches the script as a RuntimeError.
namespace kelo {

// ---- Arguments and results

inline void require(bool condition, const char* error) {
  if (!condition) throw std::runtime_error(error);
}

inline constexpr const char* kInvalidArguments = "invalid arguments";

template <typename... Out>
void parse_arguments(PyObject* args, const char* format, Out*... out) {
  require(PyArg_ParseTuple(args, format, out...) != 0, kInvalidArguments);
}

template <typename... Out>
void parse_keywords(PyObject* args, PyObject* kwds, const char* format,
                    std::vector<const char*> keywords, Out*... out) {
  keywords.push_back(nullptr);
  require(PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(keywords.data()),
                                      out...) != 0,
          kInvalidArguments);
}

// The arguments of a method that takes one port.
uint16_t parse_port(PyObject* args);

bool is_true(PyObject* object, const char* error = kInvalidArguments);

// A str, or a unicode object in the default encoding.
bool from_python(PyObject* object, std::string& out);

PyObject* none();
inline PyObject* to_python(bool value) { return PyBool_FromLong(value); }
inline PyObject* to_python(int32_t value) { return PyLong_FromLong(value); }
inline PyObject* to_python(uint32_t value) { return PyLong_FromUnsignedLong(value); }
inline PyObject* to_python(double value) { return PyFloat_FromDouble(value); }
PyObject* to_python(const std::string& bytes);

// A copy of the handle, so that the object outlasts a call during which the script replaces it.
template <typename T>
NativeHandle<T> initialized(const NativeHandle<T>& native,
                            const char* error = "object is not initialized") {
  require(static_cast<bool>(native), error);
  return native;
}

// ---- Calling script code

// The pending exception, taken from the interpreter, which then has none; its parts go with this.
struct FetchedException {
  FetchedException();

  LocalReference type;
  LocalReference value;
  LocalReference traceback;
};

// Prints and clears the pending exception.
void print_script_exception();

// These need the lock held. The result is dropped, and an exception is printed.
void call_script(PyObject* callable, PyObject* arguments);

template <typename... Args>
void call_script(PyObject* callable, const char* tuple_format, Args... args) {
  const LocalReference arguments(Py_BuildValue(tuple_format, args...));
  arguments ? call_script(callable, arguments.get()) : print_script_exception();
}

// A callable for the engine to keep in a function object, which can be copied without the lock.
using Callback = std::shared_ptr<const PythonReference>;

// Empty for an argument that is absent or None.
Callback optional_callback(PyObject* object, const char* error);

// ---- Declarations

// Runs the body and turns an exception into a RuntimeError and the given result.
template <typename Result, typename Body>
Result catch_for_script(Result failure, Body body) {
  try {
    return body();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown error");
  }
  return failure;
}

// The script type whose instances each hold a T. A T starts out empty and gets its native object
// from `void __init__(PyObject* args, PyObject* kwds)`, which a script may call again or never.
template <typename T>
struct PythonType {
  struct Instance {
    PyObject header;
    T wrapper;
  };

  static T& wrapper_of(PyObject* self) { return reinterpret_cast<Instance*>(self)->wrapper; }

  static PyObject* tp_new(PyTypeObject* subtype, PyObject* /*args*/, PyObject* /*kwds*/) {
    PyObject* self = subtype->tp_alloc(subtype, 0);
    if (self) new (&wrapper_of(self)) T();
    return self;
  }

  static int tp_init(PyObject* self, PyObject* args, PyObject* kwds) {
    return catch_for_script(-1, [&] {
      wrapper_of(self).__init__(args, kwds);
      return 0;
    });
  }

  static PyObject* tp_call(PyObject* self, PyObject* args, PyObject* kwds) {
    return catch_for_script<PyObject*>(nullptr, [&]() -> PyObject* {
      if constexpr (requires { &T::function; }) {
        if (const auto& function = wrapper_of(self).function) return function(args, kwds);
      }
      throw std::runtime_error("uncallable object call");
    });
  }

  // The native object gives up the lock as it goes, and a collection on another thread must not
  // find the instance then.
  static void tp_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    wrapper_of(self).~T();
    Py_TYPE(self)->tp_free(self);
  }

  // The collector cannot see what the engine holds, so it never breaks a cycle through it.
  static int tp_traverse(PyObject* /*self*/, visitproc /*visit*/, void* /*arg*/) { return 0; }
  static int tp_clear(PyObject* /*self*/) { return 0; }

  // Inside a heap type's room. When a script assigns __class__ across subclasses of two types, the
  // interpreter reads heap-type fields of each, static or not; zeroed, they say that no slots were
  // added, so it finds the layouts different and raises a TypeError.
  static inline PyHeapTypeObject heap_type{};
  static inline PyTypeObject& type = heap_type.ht_type;
};

template <typename T, auto Member>
PyObject* method_trampoline(PyObject* self, PyObject* args) {
  return catch_for_script<PyObject*>(nullptr, [&] {
    if constexpr (std::is_invocable_v<decltype(Member), T&>) {
      return (PythonType<T>::wrapper_of(self).*Member)();
    } else {
      return (PythonType<T>::wrapper_of(self).*Member)(args);
    }
  });
}

template <auto Function>
PyObject* function_trampoline(PyObject* /*self*/, PyObject* args) {
  return catch_for_script<PyObject*>(nullptr, [&] {
    if constexpr (std::is_invocable_v<decltype(Function)>) {
      return Function();
    } else {
      return Function(args);
    }
  });
}

template <typename T, auto Member>
PyMethodDef method(const char* name) {
  const int flags = std::is_invocable_v<decltype(Member), T&> ? METH_NOARGS : METH_VARARGS;
  return {name, method_trampoline<T, Member>, flags, name};
}

template <auto Function>
PyMethodDef function(const char* name) {
  const int flags = std::is_invocable_v<decltype(Function)> ? METH_NOARGS : METH_VARARGS;
  return {name, function_trampoline<Function>, flags, name};
}

using Definitions = std::initializer_list<PyMethodDef>;

// A copy, closed by an empty definition, that lasts as long as the process.
PyMethodDef* make_method_table(Definitions definitions);

// A failure in these two leaves its exception set, which fails the import.
void add_functions(PyObject* module, Definitions functions);

// A script may import the module again, by another path to the same file, which is loaded once:
// the new module gets the types that the first one made.
template <typename T>
void register_type(PyObject* module, const char* name, Definitions methods) {
  using Type = PythonType<T>;
  PyTypeObject& type = Type::type;
  if (type.tp_methods == nullptr) {
    type.ob_refcnt = 1;
    type.tp_name = name;
    type.tp_doc = name;
    type.tp_basicsize = sizeof(typename Type::Instance);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    type.tp_methods = make_method_table(methods);
    type.tp_new = Type::tp_new;
    type.tp_init = Type::tp_init;
    type.tp_call = Type::tp_call;
    type.tp_dealloc = Type::tp_dealloc;
    type.tp_traverse = Type::tp_traverse;
    type.tp_clear = Type::tp_clear;
  }
  if ((type.tp_flags & Py_TPFLAGS_READY) == 0 && PyType_Ready(&type) < 0) return;
  Py_INCREF(&type);
  PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(&type));
}

}  // namespace kelo
