#pragma once

#include <cstddef>

#include "base/Time.h"

namespace kelo {

// How many clients a server serves at once, how long one may take to begin its work, and how long
// an encoder may go without sending a picture or a sound.
//
// Each client costs a thread and two descriptors, so a crowd of clients that do nothing could
// otherwise take the descriptors that streams and players need.
struct ClientLimits {
  static constexpr auto kTimeToBegin = 10s;
  // An encoder whose link has gone without a word would hold its stream for ever, since nothing is
  // ever sent to it that could fail. This is as long as a live encoder is ever silent, even while
  // its link recovers from a few seconds' outage, and short enough that a broadcaster who
  // reconnects at once is back on the air within 15 s of the last picture.
  static constexpr auto kMaxMediaGap = 10s;

  // Fits the process's descriptor limit as it is now, and leaves room for the streams' ports and
  // for whatever else the host opens.
  static ClientLimits for_descriptor_limit();

  // A client past this number is hung up on at once, unless one that has yet to begin can make
  // room: then the one that has waited longest goes, so that a crowd of such clients can neither
  // fill the server nor shut out a player that comes after it.
  size_t max_clients;
  // Those on their way out, who still hold their descriptors for a moment, beyond max_clients.
  size_t max_leaving;
  // A client that has not begun by then is hung up on.
  std::chrono::milliseconds time_to_begin = kTimeToBegin;
  // An encoder that has sent no audio or video for this long is hung up on.
  std::chrono::milliseconds max_media_gap = kMaxMediaGap;
};

}  // namespace kelo
