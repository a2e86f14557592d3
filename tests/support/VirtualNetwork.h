#pragma once

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "base/Scheduler.h"
#include "net/UDPInterface.h"

namespace kelo {

class VirtualHost;
class VirtualTranslator;

// Hosts, their clocks and the links between them, all on the calling thread and in virtual time.
// Each link has a fixed latency, so datagrams stay in order. A seed repeats a run exactly.
class VirtualNetwork {
 public:
  // Also seeds the engine's own random source.
  explicit VirtualNetwork(uint32_t seed = 1);
  ~VirtualNetwork();

  // The hosts get public addresses in order. `clock` is what the host's own reads at this moment.
  std::shared_ptr<VirtualHost> add_host(Microseconds clock = 1h);
  // A translator takes the next public address, and its hosts private ones of their own.
  std::shared_ptr<VirtualTranslator> add_translator();
  std::shared_ptr<VirtualHost> add_host_behind(VirtualTranslator& translator,
                                               Microseconds clock = 1h);

  Microseconds now() const { return now_; }
  void after(Microseconds delay, Scheduler::Job job);
  void run_for(Microseconds duration);
  // Carries a datagram as if `from` had sent it, as a forger of source addresses can.
  void forge(ByteSpan data, const Endpoint& from, const Endpoint& to) { _carry(data, from, to); }

  Microseconds random_between(Microseconds lo, Microseconds hi);

  Microseconds min_latency{};
  Microseconds max_latency{};
  double loss = 0;
  // The netmask of every public host's interface: with 32, each is alone on its network; with 24,
  // the first 254 hosts share one, as in a data centre. Each translator's hosts share a /16.
  int public_prefix_length = 32;
  // Sees every datagram as it leaves, with the endpoints on the wire, whether or not it arrives.
  std::function<void(ByteSpan data, const Endpoint& from, const Endpoint& to)> on_carry;

 private:
  friend class VirtualHost;
  void _carry(ByteSpan data, const Endpoint& from, const Endpoint& to);

  Address _next_public_address();
  void _deliver(VirtualHost& receiver, ByteSpan data, const Endpoint& from, uint16_t port);

  std::mt19937 random_;
  Microseconds now_{};
  std::multimap<Microseconds, Scheduler::Job> events_;
  std::map<Address, std::shared_ptr<VirtualHost>> hosts_;
  std::map<Address, std::shared_ptr<VirtualTranslator>> translators_;
  std::map<std::pair<Address, Address>, Microseconds> latencies_;
};

// A masquerading address translator in front of some hosts, all of which share its public address.
// Each endpoint of theirs is given a port there when it first sends out, the same whatever it sends
// to, and only those that it has sent to may send in; it cannot reach its neighbours through the
// public address. remap() forgets every mapping and takes the next ports from a new range, as a
// translator does whose table is flushed; with a `leak`, that share of the datagrams still goes
// through the old mappings, each way, as through a table that some of its old entries outlive.
class VirtualTranslator {
 public:
  VirtualTranslator(Address address, uint32_t first_private_address)
      : public_address(std::move(address)), first_private_(first_private_address) {}

  void remap(double leak = 0);
  size_t mappings() const { return inward_.size(); }

  const Address public_address;

 private:
  friend class VirtualNetwork;
  friend class VirtualHost;

  static constexpr int kPrefixLength = 16;
  static constexpr uint16_t kFirstPort = 20000;
  static constexpr uint16_t kRangeSize = 1000;

  struct Mapping {
    VirtualHost* host;
    uint16_t port;  // On that host.
    std::set<Endpoint> contacted;
  };

  // The public endpoint that the datagram leaves from, or none.
  std::optional<Endpoint> _out(VirtualHost& host, uint16_t port, const Endpoint& to);
  // The mapping that may take a datagram from there at that public port.
  const Mapping* _in(uint16_t public_port, const Endpoint& from);
  bool _leaks();

  const uint32_t first_private_;
  std::vector<std::shared_ptr<VirtualHost>> hosts_;
  std::map<std::pair<const VirtualHost*, uint16_t>, uint16_t> outward_;
  std::map<uint16_t, Mapping> inward_;
  uint16_t next_port_ = kFirstPort;
  // Those before the last remapping, and the share of datagrams that they still take.
  std::map<std::pair<const VirtualHost*, uint16_t>, uint16_t> old_outward_;
  std::map<uint16_t, Mapping> old_inward_;
  double leak_ = 0;
  std::mt19937 random_{1};
};

class VirtualHost final : public Scheduler, public UDPInterface {
 public:
  VirtualHost(VirtualNetwork& network, Address address, Microseconds clock,
              VirtualTranslator* translator = nullptr)
      : network_(network),
        address_(std::move(address)),
        offset_(clock - network.now()),
        translator_(translator) {}

  Microseconds time() const override { return network_.now() + offset_; }
  void schedule(Job job, Microseconds delay) override { network_.after(delay, std::move(job)); }

  bool open_port(uint16_t port, ReceiveCallback receive, ResetCallback reset,
                 const Address& multicast_group) override;
  bool close_port(uint16_t port) override { return ports_.erase(port) != 0; }
  bool send(ByteSpan data, uint16_t local_port, const Endpoint& to) override;
  std::vector<uint16_t> open_ports() const override;
  Endpoint multicast_endpoint() const override { return multicast_endpoint_; }
  Address local_address() const override { return address_; }
  bool is_on_own_subnet(const Address& address) const override;

  bool online = true;
  size_t bytes_sent = 0;
  std::function<void(ByteSpan data, const Endpoint& to)> on_send;
  std::function<void()> on_open;

 private:
  friend class VirtualNetwork;

  VirtualNetwork& network_;
  const Address address_;
  const Microseconds offset_;
  VirtualTranslator* const translator_;  // The one in front, if any.
  Endpoint multicast_endpoint_;
  std::map<uint16_t, ReceiveCallback> ports_;
};

}  // namespace kelo
