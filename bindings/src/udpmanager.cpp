#include "module.h"

#include <optional>
#include <stdexcept>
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

// Turns the pending exception into one that says what failed, and why.
[[noreturn]] void throw_pending(const char* what) {
  const FetchedException fetched;
  const LocalReference text(fetched.value ? PyObject_Str(fetched.value.get()) : nullptr);
  PyErr_Clear();
  if (!text || !PyString_Check(text.get())) throw std::runtime_error(what);
  throw std::runtime_error(std::string(what) + ": " + PyString_AS_STRING(text.get()));
}

// The bytes of a payload, which stay the object's: the manager copies them while the lock is held,
// since another thread may change or free them as soon as it is given up.
class Payload {
 public:
  Payload() = default;
  Payload(const Payload&) = delete;
  ~Payload() {
    if (view_.obj != nullptr) PyBuffer_Release(&view_);
  }

  // False, with a TypeError set, for an object of a type that is no payload. An object whose
  // buffer cannot be had, such as a closed memory map, raises a RuntimeError that says why.
  bool take(PyObject* object);

  ByteSpan bytes() const { return bytes_; }

 private:
  LocalReference encoded_;
  Py_buffer view_{};
  ByteSpan bytes_;
};

bool Payload::take(PyObject* object) {
  static constexpr const char* kTaken =
      "a payload is a str, an object with a buffer, or a unicode text in the default encoding";
  if (PyUnicode_Check(object)) {
    encoded_.reset(PyUnicode_AsEncodedString(object, nullptr, nullptr));
    if (!encoded_) {
      PyErr_Format(PyExc_TypeError, "%s (%s), not one that it cannot encode", kTaken,
                   PyUnicode_GetDefaultEncoding());
      return false;
    }
    object = encoded_.get();
  }
  const void* data = nullptr;
  Py_ssize_t size = 0;
  if (PyString_Check(object)) {
    data = PyString_AS_STRING(object);
    size = PyString_GET_SIZE(object);
  } else if (PyObject_CheckBuffer(object)) {
    if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) != 0) throw_pending("invalid payload");
    data = view_.buf;
    size = view_.len;
  } else if (PyObject_CheckReadBuffer(object)) {
    if (PyObject_AsReadBuffer(object, &data, &size) != 0) throw_pending("invalid payload");
  } else {
    if (PyErr_Occurred()) throw_pending("invalid payload");
    PyErr_Format(PyExc_TypeError, "%s, not %.200s", kTaken, Py_TYPE(object)->tp_name);
    return false;
  }
  bytes_ = ByteSpan(static_cast<const uint8_t*>(data), static_cast<size_t>(size));
  return true;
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
    PyObject* object = nullptr;
    unsigned port = 0;
    const uint8_t* destination = nullptr;
    Py_ssize_t destination_size = 0;
    parse_arguments(args, "OIs#", &object, &port, &destination, &destination_size);
    std::optional<Payload> payload(std::in_place);
    if (!payload->take(object)) return nullptr;
    ByteReader reader(ByteSpan(destination, destination_size));
    const Endpoint to = read_endpoint(reader);
    require(reader.ok(), "invalid destination");
    const auto manager = initialized(manager_);
    // The send itself waits for nothing, so the lock is kept for it, and given up only to log a
    // failure, once the payload is let go of.
    std::optional<std::string> failure;
    const bool sent = manager->send(payload->bytes(), port, to, failure);
    payload.reset();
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
