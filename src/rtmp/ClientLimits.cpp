#include "rtmp/ClientLimits.h"

#include <sys/resource.h>

#include <algorithm>

namespace kelo {
namespace {

// A client's socket, and the copy from which its protocol is read.
constexpr size_t kDescriptorsPerClient = 2;
// Kept for the rest of the process: a quarter of the limit, and never less than this.
constexpr size_t kMinReservedDescriptors = 128;
// Local encoders and players are few; threads beyond this would only cost memory.
constexpr size_t kMaxClients = 512;

}  // namespace

ClientLimits ClientLimits::for_descriptor_limit() {
  rlimit limit{};
  size_t descriptors = SIZE_MAX;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    descriptors = limit.rlim_cur;
  }
  const size_t reserved = std::max(descriptors / 4, kMinReservedDescriptors);
  // Those that wait may have as many again on their way out.
  const size_t room = descriptors > reserved ? (descriptors - reserved) / kDescriptorsPerClient : 0;
  const size_t max_clients = std::clamp<size_t>(room * 2 / 3, 1, kMaxClients);
  return {max_clients, std::max<size_t>(max_clients / 2, 1)};
}

}  // namespace kelo
