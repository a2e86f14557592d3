#pragma once

#include <functional>

#include "protocol/BatchSign.h"

namespace kelo {

// Signs the batches of one run of a broadcast. It never changes, so any thread may use it.
class BatchSigner {
 public:
  using Emit = std::function<void(uint32_t packet_number, ByteSpan signed_packet)>;

  BatchSigner(const BatchSign::SignKey& key, uint32_t epoch) : key_(key), epoch_(epoch) {}

  // Emits one signed packet for each payload, in order. Emits nothing and returns false for a batch
  // that is empty or larger than BatchSign::kMaxBatchSize.
  bool sign_batch(const Emit& emit, uint32_t first_packet_number,
                  const std::vector<Bytes>& payloads) const;

 private:
  const BatchSign::SignKey key_;
  const uint32_t epoch_;
};

}  // namespace kelo
