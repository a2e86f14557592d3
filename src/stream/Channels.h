#pragma once

#include "base/Channel.h"
#include "protocol/BatchSign.h"

namespace kelo {

// The broadcast's key, whether this end is its source, the statistic, the aggregate, the value.
using StatChannel = Channel<const BatchSign::VerifyKey&, bool, const char*, const char*, double>;

// The same without an aggregate.
using PeerEventChannel = Channel<const BatchSign::VerifyKey&, bool, const char*, double>;

}  // namespace kelo
