#pragma once

#include "protocol/MessageHandler.h"

namespace kelo {

// Calls the handler's operation for the datagram. Drops one that is too short, names a club above
// 5, carries another protocol version or has a code that peers do not receive. Bytes beyond a
// message's end are ignored.
void decode_message(ByteSpan datagram, const Endpoint& from, MessageHandler& handler);

}  // namespace kelo
