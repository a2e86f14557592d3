#include "module.h"

#include <limits>

#include "net/PortForwarder.h"

namespace kelo {
namespace {

// What a script's -1 becomes.
constexpr unsigned kAbsent = std::numeric_limits<unsigned>::max();

class kiv_PortForwarder {
 public:
  void __init__(PyObject* args, PyObject* kwds) {
    unsigned seconds = kAbsent;
    parse_keywords(args, kwds, "|I", {"refreshInterval"}, &seconds);
    const Microseconds interval =
        seconds == kAbsent ? PortForwarder::kDefaultRefreshInterval : std::chrono::seconds(seconds);
    forwarder_.replace(make_native<PortForwarder>(Destruction::kJoinsThreads, interval));
  }

  PyObject* add_port(PyObject* args) {
    unsigned local_port = 0;
    unsigned external_port = kAbsent;
    PyObject* callable = nullptr;
    parse_arguments(args, "I|IO", &local_port, &external_port, &callable);
    PortForwarder::Done done;
    if (const Callback callback = optional_callback(callable, "invalid success callback")) {
      done = std::bind_front(invoke_success_callback, callback);
    }
    initialized(forwarder_)
        ->add_port(local_port, external_port == kAbsent ? 0 : external_port, std::move(done));
    return none();
  }

  // These search for the gateway and ask it, or wait for the lock of a thread that does.
  PyObject* remove_port(PyObject* args) {
    const uint16_t port = parse_port(args);
    const auto forwarder = initialized(forwarder_);
    return to_python(without_lock([&] { return forwarder->remove_port(port); }));
  }

  PyObject* remove_all_ports() {
    const auto forwarder = initialized(forwarder_);
    return to_python(without_lock([&] { return forwarder->remove_all_ports(); }));
  }

  PyObject* external_port(PyObject* args) {
    const uint16_t port = parse_port(args);
    const auto forwarder = initialized(forwarder_);
    return to_python(without_lock([&] { return forwarder->external_port(port); }));
  }

 private:
  static void invoke_success_callback(const Callback& callback, bool mapped) {
    if (const GILStateGuard locked{}) call_script(callback->get(), "(b)", int{mapped});
  }

  NativeHandle<PortForwarder> forwarder_;
};

}  // namespace

void register_port_forwarder_type(PyObject* module) {
  using T = kiv_PortForwarder;
  register_type<T>(module, "PortForwarder",
                   {
                       method<T, &T::add_port>("add_port"),
                       method<T, &T::remove_port>("remove_port"),
                       method<T, &T::remove_all_ports>("remove_all_ports"),
                       method<T, &T::external_port>("external_port"),
                   });
}

}  // namespace kelo
