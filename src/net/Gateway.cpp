#include "net/Gateway.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace kelo {
namespace {

constexpr const char* kDescription = "Vestrand Kelo";
constexpr const char* kProtocol = "UDP";
constexpr const char* kAnyRemoteHost = "";

using DeviceList = std::unique_ptr<UPNPDev, void (*)(UPNPDev*)>;

// Searches for all the types at once. One after the other, as upnpDiscover does it, a network
// without a gateway takes four seconds instead of one, and a stream's end waits for the search.
DeviceList discover_devices() {
  static constexpr std::array<const char*, 5> kTypes = {
      "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
      "urn:schemas-upnp-org:service:WANIPConnection:1",
      "urn:schemas-upnp-org:service:WANPPPConnection:1", "upnp:rootdevice", nullptr};
  constexpr int kDelayMilliseconds = 200;
  constexpr unsigned char kHops = 2;
  return {upnpDiscoverDevices(kTypes.data(), kDelayMilliseconds, /*multicastif=*/nullptr,
                              /*minissdpdsock=*/"", UPNP_LOCAL_PORT_ANY, /*ipv6=*/0, kHops,
                              /*error=*/nullptr, /*searchalltypes=*/1),
          freeUPNPDevlist};
}

struct OwnedUrls : UPNPUrls {
  OwnedUrls() : UPNPUrls{} {}
  OwnedUrls(const OwnedUrls&) = delete;
  ~OwnedUrls() { FreeUPNPUrls(this); }
};

}  // namespace

std::optional<Gateway> find_gateway_device() {
  const DeviceList devices = discover_devices();
  if (!devices) return std::nullopt;
  OwnedUrls urls;
  IGDdatas description{};
  std::array<char, 40> lan_address{};
  const int kind =
      UPNP_GetValidIGD(devices.get(), &urls, &description, lan_address.data(), lan_address.size());
  if (kind <= 0 || urls.controlURL == nullptr) return std::nullopt;
  return Gateway{urls.controlURL, description.first.servicetype, lan_address.data()};
}

int get_upnp_port_mapping(const Gateway& gateway, uint16_t external_port) {
  std::array<char, 16> client{};
  std::array<char, 6> port{};
  UPNP_GetSpecificPortMappingEntry(gateway.control_url.c_str(), gateway.service_type.c_str(),
                                   std::to_string(external_port).c_str(), kProtocol, kAnyRemoteHost,
                                   client.data(), port.data(), nullptr, nullptr, nullptr);
  return client[0] == '\0' ? 0 : std::atoi(port.data());
}

int add_upnp_port_mapping(const Gateway& gateway, uint16_t external_port, uint16_t internal_port) {
  return UPNP_AddPortMapping(gateway.control_url.c_str(), gateway.service_type.c_str(),
                             std::to_string(external_port).c_str(),
                             std::to_string(internal_port).c_str(), gateway.lan_address.c_str(),
                             kDescription, kProtocol, kAnyRemoteHost, /*leaseDuration=*/nullptr);
}

int delete_upnp_port_mapping(const Gateway& gateway, uint16_t external_port) {
  return UPNP_DeletePortMapping(gateway.control_url.c_str(), gateway.service_type.c_str(),
                                std::to_string(external_port).c_str(), kProtocol, kAnyRemoteHost);
}

}  // namespace kelo
