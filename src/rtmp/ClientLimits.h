#pragma once

#include <cstddef>

#include "base/Time.h"

namespace kelo {

// How many clients a server serves at once, and how long one may take to begin its work.
//
// Each client costs a thread and two descriptors, so a crowd of clients that do nothing could
// otherwise take the descriptors that streams and players need.
struct ClientLimits {
  static constexpr auto kTimeToBegin = 10s;

  // Fits the process's descriptor limit as it is now, and leaves room for the streams' ports and
  // for whatever else the host opens.
  static ClientLimits for_descriptor_limit();

  // A client past this number is hung up on at once; those on their way out count apart.
  size_t max_clients;
  // Clients that have yet to begin. Past this number, the one that has waited longest goes, so
  // that such a crowd can neither fill the server nor shut out a player that comes after it.
  size_t max_waiting;
  // A client that has not begun by then is hung up on.
  std::chrono::milliseconds time_to_begin = kTimeToBegin;
};

}  // namespace kelo
