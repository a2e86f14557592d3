#include "module.h"

#include "rtmp/RTMPConnection.h"
#include "rtmp/TCPServer.h"

namespace kelo {
namespace {

constexpr const char* kDiscoveryGroup = "239.255.123.100";
constexpr uint16_t kDiscoveryPort = 61616;

using Server = TCPServer<RTMPConnection, std::shared_ptr<PeerFactory>>;

class kiv_RTMPServer {
 public:
  kiv_RTMPServer() = default;
  kiv_RTMPServer(const kiv_RTMPServer&) = delete;
  // Let go of for good by a thread that must not wait: the factory's ports close at once, like the
  // listener, while its streams and connections end in their own time.
  ~kiv_RTMPServer() {
    if (is_engine_thread() && factory_) without_lock([&] { factory_->interrupt(); });
  }

  void __init__(PyObject* args, PyObject* kwds) {
    unsigned port_min = 0;
    unsigned port_max = 0;
    PyObject* discovery = nullptr;
    parse_keywords(args, kwds, "IIO",
                   {"peer_port_min", "peer_port_max", "enable_local_peer_discovery"}, &port_min,
                   &port_max, &discovery);
    const bool discover = is_true(discovery);
    auto factory = make_native<PeerFactory>(Destruction::kJoinsThreads, port_min, port_max);
    if (discover) {
      // Opening the port logs, and the log may wait on the console.
      without_lock([&] {
        factory->enable_local_peer_discovery(boost::asio::ip::make_address(kDiscoveryGroup),
                                             kDiscoveryPort);
      });
    }
    factory_.replace(std::move(factory));
  }

  PyObject* start(PyObject* args) {
    const char* address_text = nullptr;
    unsigned port = 0;
    parse_arguments(args, "sI", &address_text, &port);
    // The engine's threads get a plain reference to the factory, not our handle.
    const auto server =
        make_native<Server>(Destruction::kJoinsThreads, _factory()->shared_from_this());
    server_.replace(server);

    ErrorCode error;
    const Address address = boost::asio::ip::make_address(address_text, error);
    // A start ends the server's previous run, and waits for its connections.
    require(!error && without_lock([&] { return server->start(address, port); }),
            "couldn't start rtmp server");
    return none();
  }

  PyObject* enable_on_air_threads(PyObject* args) {
    const char* host = nullptr;
    unsigned port = 0;
    parse_arguments(args, "sI", &host, &port);
    _factory()->enable_on_air_threads(host, port);
    return none();
  }

  PyObject* enable_peer_samplers(PyObject* args) {
    double seconds = 0;
    parse_arguments(args, "d", &seconds);
    _factory()->enable_peer_samplers(from_seconds(seconds), &g_statChannel, &g_peerEventChannel);
    return none();
  }

  PyObject* stop() {
    const auto factory = _factory();
    const auto server = server_;
    {
      const GILRelease unlocked;
      if (!is_in_publication()) {
        if (server) server->stop();
        factory->stop();
      } else if (server) {
        // Each stream stops as its last client goes.
        server->interrupt();
      }
    }
    return none();
  }

 private:
  NativeHandle<PeerFactory> _factory() const { return initialized(factory_, "no peer factory"); }

  NativeHandle<PeerFactory> factory_;
  NativeHandle<Server> server_;
};

}  // namespace

void register_rtmp_server_type(PyObject* module) {
  using T = kiv_RTMPServer;
  register_type<T>(module, "RTMPServer",
                   {
                       method<T, &T::start>("start"),
                       method<T, &T::enable_on_air_threads>("enable_on_air_threads"),
                       method<T, &T::enable_peer_samplers>("enable_peer_samplers"),
                       method<T, &T::stop>("stop"),
                   });
}

}  // namespace kelo
