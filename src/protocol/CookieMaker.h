#pragma once

#include "protocol/Messages.h"

namespace kelo {

// Makes a peer's cookies: HMAC-MD5 of an endpoint under a secret that never leaves this object.
// Since a cookie can be made again at any time, nothing is stored for a stranger who asks for one.
class CookieMaker {
 public:
  CookieMaker();

  // All zeros if the digest cannot be computed.
  Cookie make_cookie(const Endpoint& endpoint) const;

 private:
  std::array<uint8_t, 32> cookie_secret_{};
};

}  // namespace kelo
