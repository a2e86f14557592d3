#include "support/VirtualNetwork.h"

#include "base/Random.h"

namespace kelo {
namespace {

constexpr uint32_t kFirstAddress = 0xC6120001;         // 198.18.0.1
constexpr uint32_t kFirstPrivateAddress = 0x0A000001;  // 10.0.0.1, and a /16 for each translator.

}  // namespace

VirtualNetwork::VirtualNetwork(uint32_t seed) : random_(seed) { g_rng.seed(seed); }

VirtualNetwork::~VirtualNetwork() {
  events_.clear();
  for (const auto& [address, host] : hosts_) std::exchange(host->ports_, {});
  for (const auto& [address, translator] : translators_) {
    for (const auto& host : translator->hosts_) std::exchange(host->ports_, {});
  }
}

Address VirtualNetwork::_next_public_address() {
  return boost::asio::ip::address_v4(kFirstAddress + hosts_.size() + translators_.size());
}

std::shared_ptr<VirtualHost> VirtualNetwork::add_host(Microseconds clock) {
  const Address address = _next_public_address();
  return hosts_[address] = std::make_shared<VirtualHost>(*this, address, clock);
}

std::shared_ptr<VirtualTranslator> VirtualNetwork::add_translator() {
  const Address address = _next_public_address();
  const uint32_t first_private =
      kFirstPrivateAddress + (translators_.size() << (32 - VirtualTranslator::kPrefixLength));
  return translators_[address] = std::make_shared<VirtualTranslator>(address, first_private);
}

std::shared_ptr<VirtualHost> VirtualNetwork::add_host_behind(VirtualTranslator& translator,
                                                             Microseconds clock) {
  const boost::asio::ip::address_v4 address(translator.first_private_ + translator.hosts_.size());
  return translator.hosts_.emplace_back(
      std::make_shared<VirtualHost>(*this, address, clock, &translator));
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
  const auto translator = translators_.find(to.address());
  if (host == hosts_.end() && translator == translators_.end()) return;
  if (std::bernoulli_distribution(loss)(random_)) return;
  const auto [link, is_new] = latencies_.try_emplace(std::minmax(from.address(), to.address()));
  if (is_new) link->second = random_between(min_latency, max_latency);

  if (host != hosts_.end()) {
    after(link->second, [this, receiver = host->second.get(), data = to_bytes(data), from, to] {
      _deliver(*receiver, data, from, to.port());
    });
    return;
  }
  // The translator looks up the mapping as the datagram arrives, which may be after a remap.
  after(link->second,
        [this, translator = translator->second.get(), data = to_bytes(data), from, to] {
          if (const auto* mapping = translator->_in(to.port(), from)) {
            _deliver(*mapping->host, data, from, mapping->port);
          }
        });
}

void VirtualNetwork::_deliver(VirtualHost& receiver, ByteSpan data, const Endpoint& from,
                              uint16_t port) {
  const auto found = receiver.ports_.find(port);
  if (!receiver.online || found == receiver.ports_.end()) return;
  const auto receive = found->second;
  if (receive) receive(data, from, port);
}

void VirtualTranslator::remap(double leak) {
  leak_ = leak;
  old_outward_ = std::exchange(outward_, {});
  old_inward_ = std::exchange(inward_, {});
  next_port_ += kRangeSize - (next_port_ - kFirstPort) % kRangeSize;
}

bool VirtualTranslator::_leaks() {
  return leak_ > 0 && std::bernoulli_distribution(leak_)(random_);
}

std::optional<Endpoint> VirtualTranslator::_out(VirtualHost& host, uint16_t port,
                                                const Endpoint& to) {
  const Address& address = to.address();
  if (address == public_address || address.is_loopback() || address.is_multicast()) return {};
  if (const auto old = old_outward_.find({&host, port}); old != old_outward_.end() && _leaks()) {
    old_inward_.at(old->second).contacted.insert(to);
    return Endpoint(public_address, old->second);
  }
  const auto [mapped, is_new] = outward_.try_emplace({&host, port}, next_port_);
  if (is_new) inward_[next_port_++] = {&host, port, {}};
  inward_.at(mapped->second).contacted.insert(to);
  return Endpoint(public_address, mapped->second);
}

const VirtualTranslator::Mapping* VirtualTranslator::_in(uint16_t public_port,
                                                         const Endpoint& from) {
  auto found = inward_.find(public_port);
  if (found == inward_.end()) {
    found = old_inward_.find(public_port);
    if (found == old_inward_.end() || !_leaks()) return nullptr;
  }
  if (!found->second.contacted.contains(from)) return nullptr;
  return &found->second;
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
  if (!online) return true;
  if (!translator_) {
    network_._carry(data, {address_, local_port}, to);
  } else if (const auto from = translator_->_out(*this, local_port, to)) {
    network_._carry(data, *from, to);
  }
  return true;
}

// As its interfaces would say: its loopback's network, and the one that its address is on.
bool VirtualHost::is_on_own_subnet(const Address& address) const {
  if (!address.is_v4()) return false;
  if (address.is_loopback()) return true;
  const int prefix = translator_ ? VirtualTranslator::kPrefixLength : network_.public_prefix_length;
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return ((address.to_v4().to_uint() ^ address_.to_v4().to_uint()) & mask) == 0;
}

std::vector<uint16_t> VirtualHost::open_ports() const {
  std::vector<uint16_t> ports;
  for (const auto& [port, receive] : ports_) ports.push_back(port);
  return ports;
}

}  // namespace kelo
