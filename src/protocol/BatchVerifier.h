#pragma once

#include <deque>
#include <unordered_map>

#include "protocol/BatchSign.h"

namespace kelo {

// Checks packets against a broadcast's public key. Its owner serialises the calls.
//
// It remembers the tree nodes it has proven, so only the first packet of a batch costs a signature
// check; the others are hashed up to the first node that is known.
class BatchVerifier {
 public:
  static constexpr size_t kMaxCachedNodes = 10000;

  // A signed header is a packet with its payload replaced by the payload's digest. It proves a
  // batch, and with it an epoch, without carrying the data.
  enum class Form { kPacket, kSignedHeader };

  struct Verified {
    uint32_t epoch;
    uint32_t packet_number;
    ByteSpan payload;  // Within the input.
  };

  explicit BatchVerifier(const BatchSign::VerifyKey& key);

  const BatchSign::VerifyKey& key() const { return key_; }
  const ByteArray<32>& swarm_id() const { return swarm_id_; }

  // Gives nothing, and remembers nothing, for input that is malformed, forged or foreign.
  std::optional<Verified> verify(ByteSpan input, Form form);

  // Turns a packet into its signed header, without checking it.
  static std::optional<Bytes> extract_header(ByteSpan packet);

 private:
  struct Node {
    TruncatedDigest digest;
    TruncatedHasher preimage;
  };
  struct DigestHash {
    size_t operator()(const TruncatedDigest& digest) const { return ByteReader(digest).u32(); }
  };
  struct Parts;

  bool _prove(const Parts& parts, const TruncatedDigest& payload_digest,
              std::vector<Node>& new_nodes) const;
  void _remember(Node node);

  const BatchSign::VerifyKey key_;
  const ByteArray<32> swarm_id_;
  std::unordered_map<TruncatedDigest, TruncatedHasher, DigestHash> proven_;
  std::deque<TruncatedDigest> insertion_order_;
};

}  // namespace kelo
