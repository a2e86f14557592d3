#pragma once

#include <string_view>
#include <unordered_set>
#include <utility>  // Asio uses it without including it.

#include <boost/asio/ip/udp.hpp>

namespace kelo {

using Address = boost::asio::ip::address;
using Endpoint = boost::asio::ip::udp::endpoint;
using ErrorCode = boost::system::error_code;

// 0.0.0.0 port 0.
inline const Endpoint g_anyEndpoint;

constexpr uint32_t hash_combine(uint32_t hash, uint32_t value) {
  return hash ^ (value + 0x9e3779b9 + (hash << 6) + (hash >> 2));
}

uint32_t hash_endpoint(const Endpoint& endpoint);

struct EndpointHash {
  size_t operator()(const Endpoint& endpoint) const { return hash_endpoint(endpoint); }
};

using EndpointSet = std::unordered_set<Endpoint, EndpointHash>;

// 127.0.0.1 itself and the three private IPv4 ranges.
bool is_private_address(const Address& address);

// An IPv4 address on the network of one of this host's interfaces that are up, by its netmask.
// Interfaces come and go rarely, so they are read again at most once every few seconds.
bool is_on_own_subnet(const Address& address);

// Resolves "host" or "host:port" to its first IPv4 endpoint, with port 0 when the text names none.
// Blocks until the resolver answers.
Endpoint resolve_endpoint(std::string_view text, ErrorCode& error);

bool set_non_blocking(int socket, bool enable);

}  // namespace kelo
