#include "python.h"

#include <algorithm>

namespace kelo {

uint16_t parse_port(PyObject* args) {
  unsigned port = 0;
  parse_arguments(args, "I", &port);
  return static_cast<uint16_t>(port);
}

bool is_true(PyObject* object, const char* error) {
  const int truth = PyObject_IsTrue(object);
  require(truth >= 0, error);
  return truth != 0;
}

bool from_python(PyObject* object, std::string& out) {
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  if (PyString_AsStringAndSize(object, &bytes, &size) != 0) return false;
  out.assign(bytes, size);
  return true;
}

PyObject* none() { Py_RETURN_NONE; }

PyObject* to_python(const std::string& bytes) {
  return PyString_FromStringAndSize(bytes.data(), std::ssize(bytes));
}

FetchedException::FetchedException() {
  PyObject* fetched_type = nullptr;
  PyObject* fetched_value = nullptr;
  PyObject* fetched_traceback = nullptr;
  PyErr_Fetch(&fetched_type, &fetched_value, &fetched_traceback);
  type.reset(fetched_type);
  value.reset(fetched_value);
  traceback.reset(fetched_traceback);
}

// Not PyErr_Print, which ends the process on a SystemExit.
void print_script_exception() {
  const FetchedException fetched;
  const LocalReference module(PyImport_ImportModule("traceback"));
  const LocalReference print(module ? PyObject_GetAttrString(module.get(), "print_exception")
                                    : nullptr);
  if (print) {
    PyObject* const value = fetched.value ? fetched.value.get() : Py_None;
    PyObject* const traceback = fetched.traceback ? fetched.traceback.get() : Py_None;
    const LocalReference result(
        PyObject_CallFunctionObjArgs(print.get(), fetched.type.get(), value, traceback, nullptr));
  }
  PyErr_Clear();
}

void call_script(PyObject* callable, PyObject* arguments) {
  const LocalReference result(PyObject_CallObject(callable, arguments));
  if (!result) print_script_exception();
}

Callback optional_callback(PyObject* object, const char* error) {
  if (object == nullptr || object == Py_None) return nullptr;
  require(PyCallable_Check(object) != 0, error);
  return std::make_shared<PythonReference>(object);
}

PyMethodDef* make_method_table(Definitions definitions) {
  auto* table = new PyMethodDef[definitions.size() + 1]();
  std::ranges::copy(definitions, table);
  return table;
}

void add_functions(PyObject* module, Definitions functions) {
  for (PyMethodDef& definition : std::span(make_method_table(functions), functions.size())) {
    PyModule_AddObject(module, definition.ml_name,
                       PyCFunction_NewEx(&definition, nullptr, nullptr));
  }
}

}  // namespace kelo
