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

PyObject* close_gate() {
  close_interpreter_gate();
  return none();
}

// Exit functions run last to first, so those of the script still get their callbacks.
bool close_gate_at_exit() {
  const LocalReference atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  const LocalReference add(PyObject_GetAttrString(atexit.get(), "register"));
  const LocalReference hook(
      PyCFunction_NewEx(make_method_table({function<close_gate>("close_gate")}), nullptr, nullptr));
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
