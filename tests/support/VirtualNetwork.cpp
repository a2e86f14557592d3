#include "support/VirtualNetwork.h"

#include "base/Random.h"

namespace kelo {
namespace {

constexpr uint32_t kFirstAddress = 0xC6120001;  // 198.18.0.1

}  // namespace

VirtualNetwork::VirtualNetwork(uint32_t seed) : random_(seed) { g_rng.seed(seed); }

VirtualNetwork::~VirtualNetwork() {
  events_.clear();
  for (const auto& [address, host] : hosts_) std::exchange(host->ports_, {});
}

std::shared_ptr<VirtualHost> VirtualNetwork::add_host(Microseconds clock) {
  const boost::asio::ip::address_v4 address(kFirstAddress + hosts_.size());
  return hosts_[address] = std::make_shared<VirtualHost>(*this, address, clock);
}

void VirtualNetwork::after(Microseconds delay, Scheduler::Job job) {
  events_.emplace(now_ + std::clamp(delay, 0us, kLongestWait), std::move(job));
}

void VirtualNetwork::run_for(Microseconds duration) {
  const Microseconds end = now_ + duration;
  while (!events_.empty() && events_.begin()->first <= end) {
    const auto event = events_.extract(events_.begin());
    now_ = event.key();
    event.mapped()();
  }
  now_ = end;
}

Microseconds VirtualNetwork::random_between(Microseconds lo, Microseconds hi) {
  return Microseconds(std::uniform_int_distribution(lo.count(), hi.count())(random_));
}

void VirtualNetwork::_carry(ByteSpan data, const Endpoint& from, const Endpoint& to) {
  if (on_carry) on_carry(data, from, to);
  const auto host = hosts_.find(to.address());
  if (host == hosts_.end() || std::bernoulli_distribution(loss)(random_)) return;
  const auto [link, is_new] = latencies_.try_emplace(std::minmax(from.address(), to.address()));
  if (is_new) link->second = random_between(min_latency, max_latency);

  after(link->second, [receiver = host->second.get(), data = to_bytes(data), from, to] {
    const auto port = receiver->ports_.find(to.port());
    if (!receiver->online || port == receiver->ports_.end()) return;
    const auto receive = port->second;
    if (receive) receive(data, from, to.port());
  });
}

bool VirtualHost::open_port(uint16_t port, ReceiveCallback receive, ResetCallback /*reset*/,
                            const Address& multicast_group) {
  if (!ports_.try_emplace(port, std::move(receive)).second) return false;
  if (!multicast_group.is_unspecified()) multicast_endpoint_ = {multicast_group, port};
  if (on_open) on_open();
  return true;
}

bool VirtualHost::send(ByteSpan data, uint16_t local_port, const Endpoint& to) {
  if (!ports_.contains(local_port)) return false;
  bytes_sent += data.size();
  if (on_send) on_send(data, to);
  if (online) network_._carry(data, {address_, local_port}, to);
  return true;
}

std::vector<uint16_t> VirtualHost::open_ports() const {
  std::vector<uint16_t> ports;
  for (const auto& [port, receive] : ports_) ports.push_back(port);
  return ports;
}

}  // namespace kelo
