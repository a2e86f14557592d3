#include "module.h"

#include <functional>

#include "base/Random.h"

namespace kelo {

StatChannel& g_statChannel = *new StatChannel;
PeerEventChannel& g_peerEventChannel = *new PeerEventChannel;

namespace {

// A native function as a callable object. One that a script makes holds none.
struct CCallable {
  void __init__(PyObject* /*args*/, PyObject* /*kwds*/) {}

  std::function<PyObject*(PyObject* args, PyObject* kwargs)> function;
};

// Runs the exit function that the script left, if any, which `held` holds, and then closes the
// gate. An exception of the exit function goes on to the interpreter, which prints it as its own.
PyObject* run_exit_function_then_close_gate(PyObject* held, PyObject* /*unused*/) {
  PyObject* result = PyTuple_GET_SIZE(held) == 0
                         ? none()
                         : PyObject_CallObject(PyTuple_GET_ITEM(held, 0), nullptr);
  close_interpreter_gate();
  return result;
}

PyMethodDef g_closing = {"close_gate", run_exit_function_then_close_gate, METH_NOARGS,
                         "close_gate"};

// Calls the threading module's own end, which `shutdown` is, and then puts the gate's closing
// behind the exit function that is set by now.
PyObject* end_threads_then_close_gate_at_exit(PyObject* shutdown, PyObject* /*unused*/) {
  PyObject* result = PyObject_CallObject(shutdown, nullptr);
  if (!result) return nullptr;
  PyObject* exit_function = PySys_GetObject(const_cast<char*>("exitfunc"));
  const LocalReference held(exit_function ? PyTuple_Pack(1, exit_function) : PyTuple_New(0));
  const LocalReference closer(held ? PyCFunction_NewEx(&g_closing, held.get(), nullptr) : nullptr);
  if (!closer || PySys_SetObject(const_cast<char*>("exitfunc"), closer.get()) != 0) {
    // Without a closer the gate shuts at the first entry after the exit functions.
    PyErr_Clear();
  }
  return result;
}

// The main thread's state is the first that the interpreter made, the last of its list.
bool is_main_thread() {
  PyThreadState* const current = PyThreadState_Get();
  PyThreadState* first = PyInterpreterState_ThreadHead(current->interp);
  while (PyThreadState_Next(first) != nullptr) first = PyThreadState_Next(first);
  return current == first;
}

// As the script ends, the interpreter first waits for its threads through the threading module,
// and then calls sys.exitfunc, which runs the atexit functions unless the script has set it
// otherwise. The gate closes after that function, whatever it is, so that the script's exit
// functions still get their callbacks, and before the script's globals are torn down.
//
// The threading module takes the thread that first imports it for the main one, so another thread
// leaves that import to the script, and the gate closes as the last of the atexit functions.
bool close_gate_at_exit() {
  static PyMethodDef ending = {"_shutdown", end_threads_then_close_gate_at_exit, METH_NOARGS,
                               "_shutdown"};
  if (PyDict_GetItemString(PyImport_GetModuleDict(), "threading") != nullptr || is_main_thread()) {
    const LocalReference threading(PyImport_ImportModule("threading"));
    const LocalReference shutdown(threading ? PyObject_GetAttrString(threading.get(), "_shutdown")
                                            : nullptr);
    const LocalReference wrapped(shutdown ? PyCFunction_NewEx(&ending, shutdown.get(), nullptr)
                                          : nullptr);
    return wrapped && PyObject_SetAttrString(threading.get(), "_shutdown", wrapped.get()) == 0;
  }
  const LocalReference atexit(PyImport_ImportModule("atexit"));
  const LocalReference add(atexit ? PyObject_GetAttrString(atexit.get(), "register") : nullptr);
  const LocalReference nothing_to_run(PyTuple_New(0));
  const LocalReference hook(
      nothing_to_run ? PyCFunction_NewEx(&g_closing, nothing_to_run.get(), nullptr) : nullptr);
  return add && hook &&
         LocalReference(PyObject_CallFunctionObjArgs(add.get(), hook.get(), nullptr)) != nullptr;
}

// The first interpreter is the last of the list. Engine threads enter it alone, since the thread
// states of the interpreter lock are its own.
bool is_main_interpreter() {
  PyInterpreterState* main = PyInterpreterState_Head();
  while (PyInterpreterState_Next(main) != nullptr) main = PyInterpreterState_Next(main);
  return PyThreadState_Get()->interp == main;
}

// A second import, by another path to the same file, makes a new module on the types and the
// receiver that the first one made.
bool create_module() {
  static bool gate_closes_at_exit = false;
  if (!is_main_interpreter()) {
    PyErr_SetString(PyExc_ImportError, "kelo can only be imported by the main interpreter");
    return false;
  }
  PyEval_InitThreads();
  seed_rng_from_system();
  PyObject* module = Py_InitModule4("kelo", nullptr, nullptr, nullptr, PYTHON_API_VERSION);
  if (!module) return false;
  gate_closes_at_exit = gate_closes_at_exit || close_gate_at_exit();
  if (!gate_closes_at_exit) return false;
  register_type<CCallable>(module, "CCallable", {});
  register_logging_functions(module);
  register_version_functions(module);
  register_port_forwarder_type(module);
  register_preference_container_type(module);
  register_pub_sub(module);
  register_rtmp_server_type(module);
  register_udp_manager_type(module);
  return true;
}

}  // namespace
}  // namespace kelo

// The interpreter learns of a failure from the pending exception.
extern "C" __attribute__((visibility("default"))) void initkelo() {
  kelo::catch_for_script(false, kelo::create_module);
}
