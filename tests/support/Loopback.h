#pragma once

#include "net/Endpoint.h"

namespace kelo {

inline Endpoint endpoint(const char* address, uint16_t port) {
  return {boost::asio::ip::make_address(address), port};
}

inline Endpoint loopback(uint16_t port) { return endpoint("127.0.0.1", port); }

}  // namespace kelo
