#include "module.h"

#include <optional>
#include <string>

#include "logging/Log.h"
#include "net/UDPManager.h"
#include "protocol/Encodings.h"

namespace kelo {
namespace {

// Unspecified for an argument that is absent or None.
Address to_multicast_group(PyObject* object) {
  if (object == nullptr || object == Py_None) return {};
  require(PyString_Check(object), "invalid multicast address");
  ErrorCode error;
  Address group = boost::asio::ip::make_address(PyString_AsString(object), error);
  require(!error, "invalid multicast address");
  return group;
}

// A list is copied, so that later changes do not reach the call.
LocalReference to_argument_tuple(PyObject* object) {
  require(!object || PyList_Check(object) || PyTuple_Check(object), "invalid arguments argument");
  LocalReference tuple(object ? PySequence_Tuple(object) : PyTuple_New(0));
  require(tuple != nullptr, "invalid arguments argument");
  return tuple;
}

// Endpoints cross to and from the script as the six bytes of an EncodedEndpoint.
//
// The calls that may log give up the interpreter lock, since a line may wait on the console; a send
// gives it up only when it logs.
class kiv_UDPManager {
 public:
  void __init__(PyObject* args, PyObject* kwds) {
    parse_keywords(args, kwds, "", {});
    manager_.replace(make_native<UDPManager>(Destruction::kJoinsThreads));
  }

  PyObject* open_port(PyObject* args) {
    unsigned port = 0;
    PyObject* on_receive = nullptr;
    PyObject* on_reset = nullptr;
    PyObject* group = nullptr;
    parse_arguments(args, "I|OOO", &port, &on_receive, &on_reset, &group);
    UDPInterface::ReceiveCallback receive;
    UDPInterface::ResetCallback reset;
    if (const Callback callback = optional_callback(on_receive, "invalid receive callback")) {
      receive = std::bind_front(invoke_receive_callback, callback);
    }
    if (const Callback callback = optional_callback(on_reset, "invalid reset callback")) {
      reset = std::bind_front(invoke_reset_callback, callback);
    }
    const Address address = to_multicast_group(group);
    const auto manager = initialized(manager_);
    return to_python(
        without_lock([&] { return manager->open_port(port, receive, reset, address); }));
  }

  PyObject* close_port(PyObject* args) {
    const uint16_t port = parse_port(args);
    const auto manager = initialized(manager_);
    return to_python(without_lock([&] { return manager->close_port(port); }));
  }

  PyObject* send(PyObject* args) {
    const uint8_t* payload = nullptr;
    Py_ssize_t payload_size = 0;
    unsigned port = 0;
    const uint8_t* destination = nullptr;
    Py_ssize_t destination_size = 0;
    parse_arguments(args, "s#Is#", &payload, &payload_size, &port, &destination, &destination_size);
    ByteReader reader(ByteSpan(destination, destination_size));
    const Endpoint to = read_endpoint(reader);
    require(reader.ok(), "invalid destination");
    const auto manager = initialized(manager_);
    // The payload may be any object with a buffer, which another thread may change or free as
    // soon as this one gives the lock up: it is copied under the lock. The send itself waits for
    // nothing, so the lock is kept for it, and given up only to log a failure.
    std::optional<std::string> failure;
    const bool sent = manager->send(ByteSpan(payload, payload_size), port, to, failure);
    if (failure) without_lock([&] { UDPManager::log_send_failure(port, *failure); });
    return to_python(sent);
  }

  PyObject* schedule(PyObject* args) {
    PyObject* callable = nullptr;
    double delay = 0;
    PyObject* arguments = nullptr;
    parse_arguments(args, "O|dO", &callable, &delay, &arguments);
    require(PyCallable_Check(callable) != 0, "invalid callback");
    const auto job =
        std::bind_front(invoke_callback, std::make_shared<PythonReference>(callable),
                        std::make_shared<PythonReference>(to_argument_tuple(arguments).get()));
    // With the lock kept, the job cannot begin before this call has let go of the manager: one
    // that drops its own manager would otherwise find its port still taken. Only a failure to
    // make the timer logs here.
    initialized(manager_)->schedule(job, from_seconds(delay));
    return none();
  }

  PyObject* multicast_ip() {
    const Endpoint group = initialized(manager_)->multicast_endpoint();
    return group.port() == 0 ? none() : to_python(group.address().to_string());
  }

  PyObject* multicast_port() {
    const Endpoint group = initialized(manager_)->multicast_endpoint();
    return group.port() == 0 ? none() : to_python(group.port());
  }

  PyObject* local_address() {
    const Address address = initialized(manager_)->local_address();
    return address.is_unspecified() ? none() : to_python(address.to_string());
  }

  PyObject* open_ports() {
    const std::vector<uint16_t> ports = initialized(manager_)->open_ports();
    LocalReference list(PyList_New(0));
    for (uint16_t port : ports) {
      const LocalReference item(to_python(port));
      if (!list || !item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
  }

  PyObject* time() { return to_python(to_seconds(initialized(manager_)->time())); }

 private:
  static void invoke_receive_callback(const Callback& callback, ByteSpan data, const Endpoint& from,
                                      uint16_t port) {
    if (!from.address().is_v4()) {
      log_error("error encoding address %s", from.address());
      return;
    }
    const EncodedEndpoint sender(from);
    if (const GILStateGuard locked{}) {
      call_script(callback->get(), "(s#s#i)", data.data(), std::ssize(data), sender.data(),
                  std::ssize(sender), int{port});
    }
  }

  static void invoke_reset_callback(const Callback& callback) {
    if (const GILStateGuard locked{}) call_script(callback->get(), "()");
  }

  static void invoke_callback(const Callback& callback, const Callback& arguments) {
    if (const GILStateGuard locked{}) call_script(callback->get(), arguments->get());
  }

  NativeHandle<UDPManager> manager_;
};

}  // namespace

void register_udp_manager_type(PyObject* module) {
  using T = kiv_UDPManager;
  register_type<T>(module, "UDPManager",
                   {
                       method<T, &T::open_port>("open_port"),
                       method<T, &T::close_port>("close_port"),
                       method<T, &T::send>("send"),
                       method<T, &T::schedule>("schedule"),
                       method<T, &T::multicast_ip>("multicast_ip"),
                       method<T, &T::multicast_port>("multicast_port"),
                       method<T, &T::local_address>("local_address"),
                       method<T, &T::open_ports>("open_ports"),
                       method<T, &T::time>("time"),
                   });
}

}  // namespace kelo
