#include "net/Endpoint.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/Bytes.h"

namespace kelo {

uint32_t hash_endpoint(const Endpoint& endpoint) {
  const ByteSpan socket_address(reinterpret_cast<const uint8_t*>(endpoint.data()), endpoint.size());
  uint32_t hash = 0;
  for (uint8_t byte : socket_address) hash = hash_combine(hash, byte);
  return hash;
}

bool is_private_address(const Address& address) {
  if (!address.is_v4()) return false;
  const auto octets = address.to_v4().to_bytes();
  return address == boost::asio::ip::address_v4::loopback() || octets[0] == 10 ||
         (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31) ||
         (octets[0] == 192 && octets[1] == 168);
}

namespace {

struct Subnet {
  uint32_t network;
  uint32_t mask;
};

std::vector<Subnet> read_subnets() {
  std::vector<Subnet> subnets;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return subnets;
  for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !entry->ifa_netmask || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    const auto ipv4 = [](const sockaddr* address) {
      return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    };
    const uint32_t mask = ipv4(entry->ifa_netmask);
    // A route to everywhere is no network of ours.
    if (mask != 0) subnets.push_back({ipv4(entry->ifa_addr) & mask, mask});
  }
  ::freeifaddrs(interfaces);
  return subnets;
}

}  // namespace

bool is_on_own_subnet(const Address& address) {
  constexpr auto kRefreshPeriod = std::chrono::seconds(10);
  static std::mutex mutex;
  static std::vector<Subnet> subnets;
  static std::chrono::steady_clock::time_point read_at;
  if (!address.is_v4()) return false;
  const uint32_t value = address.to_v4().to_uint();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  if (read_at == std::chrono::steady_clock::time_point() || now - read_at > kRefreshPeriod) {
    subnets = read_subnets();
    read_at = now;
  }
  return std::ranges::any_of(
      subnets, [&](const Subnet& subnet) { return (value & subnet.mask) == subnet.network; });
}

Endpoint resolve_endpoint(std::string_view text, ErrorCode& error) {
  const size_t colon = text.find(':');
  const std::string host(text.substr(0, colon));
  const std::string service(colon == std::string_view::npos ? "" : text.substr(colon + 1));

  boost::asio::io_context context;
  boost::asio::ip::udp::resolver resolver(context);
  const auto no_flags = boost::asio::ip::resolver_base::flags();
  for (const auto& entry : resolver.resolve(host, service, no_flags, error)) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  if (!error) error.assign(EINVAL, boost::system::system_category());
  return g_anyEndpoint;
}

bool set_non_blocking(int socket, bool enable) {
  int value = enable ? 1 : 0;
  return ::ioctl(socket, FIONBIO, &value) == 0;
}

}  // namespace kelo
