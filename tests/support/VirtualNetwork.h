#pragma once

#include <map>
#include <memory>
#include <random>

#include "base/Scheduler.h"
#include "net/UDPInterface.h"

namespace kelo {

class VirtualHost;

// Hosts, their clocks and the links between them, all on the calling thread and in virtual time.
// Each link has a fixed latency, so datagrams stay in order. A seed repeats a run exactly.
class VirtualNetwork {
 public:
  // Also seeds the engine's own random source.
  explicit VirtualNetwork(uint32_t seed = 1);
  ~VirtualNetwork();

  // The hosts get public addresses in order. `clock` is what the host's own reads at this moment.
  std::shared_ptr<VirtualHost> add_host(Microseconds clock = 1h);

  Microseconds now() const { return now_; }
  void after(Microseconds delay, Scheduler::Job job);
  void run_for(Microseconds duration);
  // Carries a datagram as if `from` had sent it, as a forger of source addresses can.
  void forge(ByteSpan data, const Endpoint& from, const Endpoint& to) { _carry(data, from, to); }

  Microseconds random_between(Microseconds lo, Microseconds hi);

  Microseconds min_latency{};
  Microseconds max_latency{};
  double loss = 0;
  // Sees every datagram as it leaves, with the endpoints on the wire, whether or not it arrives.
  std::function<void(ByteSpan data, const Endpoint& from, const Endpoint& to)> on_carry;

 private:
  friend class VirtualHost;
  void _carry(ByteSpan data, const Endpoint& from, const Endpoint& to);

  std::mt19937 random_;
  Microseconds now_{};
  std::multimap<Microseconds, Scheduler::Job> events_;
  std::map<Address, std::shared_ptr<VirtualHost>> hosts_;
  std::map<std::pair<Address, Address>, Microseconds> latencies_;
};

class VirtualHost final : public Scheduler, public UDPInterface {
 public:
  VirtualHost(VirtualNetwork& network, Address address, Microseconds clock)
      : network_(network), address_(std::move(address)), offset_(clock - network.now()) {}

  Microseconds time() const override { return network_.now() + offset_; }
  void schedule(Job job, Microseconds delay) override { network_.after(delay, std::move(job)); }

  bool open_port(uint16_t port, ReceiveCallback receive, ResetCallback reset,
                 const Address& multicast_group) override;
  bool close_port(uint16_t port) override { return ports_.erase(port) != 0; }
  bool send(ByteSpan data, uint16_t local_port, const Endpoint& to) override;
  std::vector<uint16_t> open_ports() const override;
  Endpoint multicast_endpoint() const override { return multicast_endpoint_; }
  Address local_address() const override { return address_; }

  bool online = true;
  size_t bytes_sent = 0;
  std::function<void(ByteSpan data, const Endpoint& to)> on_send;
  std::function<void()> on_open;

 private:
  friend class VirtualNetwork;

  VirtualNetwork& network_;
  const Address address_;
  const Microseconds offset_;
  Endpoint multicast_endpoint_;
  std::map<uint16_t, ReceiveCallback> ports_;
};

}  // namespace kelo
