#include "protocol/BatchSigner.h"

#include <sodium.h>

namespace kelo {
namespace {

using namespace BatchSign;

// Folds the leaves into the root, and appends to each packet the siblings along its path.
TruncatedDigest fold_tree(const BatchPrefix& prefix, std::vector<TruncatedDigest> level,
                          std::vector<ByteWriter>& packets) {
  for (uint32_t stride = 1U << (tree_depth(level.size()) - 1); level.size() > 1; stride /= 2) {
    for (uint32_t index = 0; index < packets.size(); ++index) {
      const uint32_t partner = partner_position(index, stride);
      if (partner < level.size()) packets[index].bytes(level[partner]);
    }
    for (uint32_t j = 0; j + stride < level.size(); ++j) {
      level[j] = prefix.node(stride, j, level[j], level[j + stride]).finish();
    }
    level.resize(stride);
  }
  return level.front();
}

}  // namespace

bool BatchSigner::sign_batch(const Emit& emit, uint32_t first_packet_number,
                             const std::vector<Bytes>& payloads) const {
  if (!emit || payloads.empty() || payloads.size() > kMaxBatchSize) return false;
  BatchHeader header{epoch_, first_packet_number, static_cast<uint32_t>(payloads.size()), 0};
  const BatchPrefix prefix(key_.verify_key(), header);

  std::vector<ByteWriter> packets(header.count);
  std::vector<TruncatedDigest> leaves(header.count);
  for (uint32_t index = 0; index < header.count; ++index) {
    header.index = index;
    header.write(packets[index]);
    leaves[index] = prefix.leaf(index, truncated_hash(payloads[index])).finish();
  }

  const ByteWriter message = prefix.signed_message(fold_tree(prefix, std::move(leaves), packets));
  Signature signature;
  if (crypto_sign_detached(signature.data(), nullptr, message.view().data(), message.view().size(),
                           key_.data()) != 0) {
    return false;
  }
  for (uint32_t index = 0; index < header.count; ++index) {
    emit(first_packet_number + index, packets[index].bytes(signature).bytes(payloads[index]));
  }
  return true;
}

}  // namespace kelo
