#include "protocol/CookieMaker.h"

#include <tomcrypt.h>

#include "base/Random.h"

namespace kelo {

CookieMaker::CookieMaker() { fill_from_system(cookie_secret_); }

Cookie CookieMaker::make_cookie(const Endpoint& endpoint) const {
  // Registering is not thread-safe, so it happens once.
  static const int md5 = register_hash(&md5_desc);
  const EncodedEndpoint message(endpoint);
  Cookie cookie{};
  unsigned long size = cookie.size();
  const int result = hmac_memory(md5, cookie_secret_.data(), cookie_secret_.size(), message.data(),
                                 message.size(), cookie.data(), &size);
  return result == CRYPT_OK && size == cookie.size() ? cookie : Cookie{};
}

}  // namespace kelo
