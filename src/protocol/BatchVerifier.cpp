#include "protocol/BatchVerifier.h"

#include <sodium.h>

namespace kelo {

using namespace BatchSign;

struct BatchVerifier::Parts {
  static std::optional<Parts> split(ByteSpan packet) {
    ByteReader reader(packet);
    const auto header = BatchHeader::read(reader);
    if (!header) return std::nullopt;
    // A leaf without a partner at the first stride moves up as it is.
    unsigned levels = tree_depth(header->count);
    if (partner_position(header->index, 1U << (levels - 1)) >= header->count) --levels;
    const Parts parts{*header, levels, reader.bytes(levels * sizeof(TruncatedDigest)),
                      reader.bytes(sizeof(Signature)), reader.rest()};
    if (!reader.ok()) return std::nullopt;
    return parts;
  }

  BatchHeader header;
  unsigned levels;
  ByteSpan siblings;
  ByteSpan signature;
  ByteSpan payload;
};

BatchVerifier::BatchVerifier(const VerifyKey& key) : key_(key), swarm_id_(sha256(key)) {}

std::optional<BatchVerifier::Verified> BatchVerifier::verify(ByteSpan input, Form form) {
  const auto parts = Parts::split(input);
  if (!parts) return std::nullopt;
  ByteReader payload(parts->payload);
  const TruncatedDigest payload_digest = form == Form::kPacket
                                             ? truncated_hash(parts->payload)
                                             : payload.array<sizeof(TruncatedDigest)>();
  std::vector<Node> new_nodes;
  if (!payload.ok() || !_prove(*parts, payload_digest, new_nodes)) return std::nullopt;

  for (Node& node : new_nodes) _remember(std::move(node));
  const BatchHeader& header = parts->header;
  return Verified{header.epoch, header.first_packet_number + header.index, parts->payload};
}

// Climbs from the packet's leaf to a node that is already proven, or else to the signed root.
bool BatchVerifier::_prove(const Parts& parts, const TruncatedDigest& payload_digest,
                           std::vector<Node>& new_nodes) const {
  const BatchPrefix prefix(key_, parts.header);
  const uint32_t index = parts.header.index;
  TruncatedDigest node = prefix.leaf(index, payload_digest).finish();

  ByteReader siblings(parts.siblings);
  for (uint32_t stride = (1U << parts.levels) / 2; stride > 0; stride /= 2) {
    const auto sibling = siblings.array<sizeof(TruncatedDigest)>();
    TruncatedHasher hasher = (index & stride) != 0
                                 ? prefix.node(stride, index % stride, sibling, node)
                                 : prefix.node(stride, index % stride, node, sibling);
    node = hasher.finish();
    if (const auto known = proven_.find(node); known != proven_.end()) {
      return std::ranges::equal(known->second.input(), hasher.input());
    }
    new_nodes.push_back({node, std::move(hasher)});
  }

  const ByteWriter message = prefix.signed_message(node);
  return crypto_sign_verify_detached(parts.signature.data(), message.view().data(),
                                     message.view().size(), key_.data()) == 0;
}

void BatchVerifier::_remember(Node node) {
  proven_.emplace(node.digest, std::move(node.preimage));
  insertion_order_.push_back(node.digest);
  if (insertion_order_.size() > kMaxCachedNodes) {
    proven_.erase(insertion_order_.front());
    insertion_order_.pop_front();
  }
}

std::optional<Bytes> BatchVerifier::extract_header(ByteSpan packet) {
  const auto parts = Parts::split(packet);
  if (!parts) return std::nullopt;
  Bytes header = to_bytes(packet.first(packet.size() - parts->payload.size()));
  append(header, truncated_hash(parts->payload));
  return header;
}

}  // namespace kelo
