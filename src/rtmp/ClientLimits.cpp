#include "rtmp/ClientLimits.h"

#include <sys/resource.h>

#include <algorithm>

namespace kelo {
namespace {

// A client's socket, and the copy from which its protocol is read.
constexpr size_t kDescriptorsPerClient = 2;
// Kept for the rest of the process: a quarter of the limit, and never less than this.
constexpr size_t kMinReservedDescriptors = 128;

}  // namespace

// Read as each client arrives, so that a limit that the host raises counts at once.
ClientLimits ClientLimits::for_descriptor_limit() {
  rlimit limit{};
  size_t descriptors = SIZE_MAX;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    descriptors = limit.rlim_cur;
  }
  const size_t reserved = std::max(descriptors / 4, kMinReservedDescriptors);
  // Those on their way out may be half as many again.
  const size_t room = descriptors > reserved ? (descriptors - reserved) / kDescriptorsPerClient : 0;
  const size_t max_clients = std::max<size_t>(room / 3 * 2, 1);
  return {max_clients, std::max<size_t>(max_clients / 2, 1)};
}

}  // namespace kelo
