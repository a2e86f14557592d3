#include "net/Endpoint.h"

#include <sys/ioctl.h>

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

bool is_local_network_address(const Address& address) {
  if (!address.is_v4()) return false;
  const auto octets = address.to_v4().to_bytes();
  return address.is_loopback() || is_private_address(address) ||
         (octets[0] == 169 && octets[1] == 254);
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
