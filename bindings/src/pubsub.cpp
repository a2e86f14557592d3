#include "module.h"

#include <algorithm>

#include "logging/Format.h"

namespace kelo {
namespace {

thread_local bool t_inPublication = false;

// Hands every publication to the methods that the script has subscribed. The interpreter lock
// guards the lists.
class kiv_PubSubReceiver final : public StatChannel::Subscriber,
                                 public PeerEventChannel::Subscriber {
 public:
  // A bound method taken apart, so that subscribing does not keep its object alive.
  struct Subscription {
    // Null once the object has gone.
    PyObject* object() const {
      PyObject* referent = PyWeakref_GetObject(weak_object.get());
      return referent == Py_None ? nullptr : referent;
    }

    PythonReference function;
    PythonReference weak_object;
  };
  using Subscriptions = std::vector<Subscription>;

  void notify(const BatchSign::VerifyKey& key, bool is_source, const char* statistic,
              const char* aggregate, double value) override {
    _dispatch(stat_callbacks, key, is_source, "(Osssd)", statistic, aggregate, value);
  }

  void notify(const BatchSign::VerifyKey& key, bool is_source, const char* event,
              double value) override {
    _dispatch(peer_event_callbacks, key, is_source, "(Ossd)", event, value);
  }

  Subscriptions stat_callbacks;
  Subscriptions peer_event_callbacks;

 private:
  template <typename... Args>
  static void _dispatch(const Subscriptions& subscriptions, const BatchSign::VerifyKey& key,
                        bool is_source, const char* format, Args... args) {
    const std::string key_text = safe_format(is_source ? "%X-Source" : "%X", key);
    t_inPublication = true;
    if (const GILStateGuard locked{}) {
      // A copy, since a method may subscribe another.
      for (const Subscription& subscription : Subscriptions(subscriptions)) {
        const PythonReference object(subscription.object());
        if (!object.get()) continue;
        call_script(subscription.function.get(), format, object.get(), key_text.c_str(), args...);
      }
    }
    t_inPublication = false;
  }
};

// Never destroyed, like the channels, which hold it only weakly.
auto& g_pubSubReceiver = *new std::shared_ptr<kiv_PubSubReceiver>;

void add_subscription(kiv_PubSubReceiver::Subscriptions& list, PyObject* function,
                      PyObject* object) {
  // Released last: that may run script code, which must find the list in order.
  const auto gone = std::stable_partition(
      list.begin(), list.end(), [](const auto& entry) { return entry.object() != nullptr; });
  const kiv_PubSubReceiver::Subscriptions removed(std::make_move_iterator(gone),
                                                  std::make_move_iterator(list.end()));
  list.erase(gone, list.end());

  for (const auto& entry : list) {
    if (entry.function.get() == function && entry.object() == object) return;
  }
  const LocalReference weak_object(PyWeakref_NewRef(object, nullptr));
  require(weak_object != nullptr, "im_self not weakly referencable");
  list.push_back({PythonReference(function), PythonReference(weak_object.get())});
}

PyObject* subscribe(PyObject* args) {
  PyObject* callback = nullptr;
  const char* channel_name = nullptr;
  parse_arguments(args, "Os", &callback, &channel_name);
  require(PyCallable_Check(callback) != 0, "invalid callback");
  const std::string_view channel = channel_name;
  require(channel == "stat" || channel == "peer_event", "invalid channel");
  const LocalReference object(PyObject_GetAttrString(callback, "im_self"));
  require(object != nullptr, "callback must be a bound method");
  const LocalReference function(PyObject_GetAttrString(callback, "im_func"));
  require(function != nullptr, "missing im_func");

  kiv_PubSubReceiver& receiver = *g_pubSubReceiver;
  add_subscription(channel == "stat" ? receiver.stat_callbacks : receiver.peer_event_callbacks,
                   function.get(), object.get());
  return none();
}

}  // namespace

bool is_in_publication() { return t_inPublication; }

// A second import keeps the receiver, and with it what the scripts have subscribed.
void register_pub_sub(PyObject* module) {
  if (!g_pubSubReceiver) {
    g_pubSubReceiver = std::make_shared<kiv_PubSubReceiver>();
    g_statChannel.subscribe(g_pubSubReceiver);
    g_peerEventChannel.subscribe(g_pubSubReceiver);
  }
  add_functions(module, {function<subscribe>("subscribe")});
}

}  // namespace kelo
