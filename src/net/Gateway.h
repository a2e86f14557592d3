#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelo {

// The home gateway's UPnP service for UDP port mappings. Every function here blocks on the network.
struct Gateway {
  std::string control_url;
  std::string service_type;
  std::string lan_address;  // This machine's, on the gateway's network.
};

// The gateway's own result codes; the library's, for no answer, are negative.
inline constexpr int kUpnpSuccess = 0;
inline constexpr int kUpnpNoSuchEntry = 714;
inline constexpr int kUpnpConflict = 718;

std::optional<Gateway> find_gateway_device();

// The internal port that the external one leads to, on whatever machine; 0 when there is none.
int get_upnp_port_mapping(const Gateway& gateway, uint16_t external_port);

int add_upnp_port_mapping(const Gateway& gateway, uint16_t external_port, uint16_t internal_port);
int delete_upnp_port_mapping(const Gateway& gateway, uint16_t external_port);

}  // namespace kelo
