#pragma once

#include <optional>

#include "base/ByteArray.h"
#include "base/ByteReader.h"
#include "base/ByteWriter.h"

// Stream authentication. One Ed25519 signature covers a batch of packets through a hash tree, and
// each packet carries its own path through the tree, so that it can be checked alone:
//
//   header | sibling digests, largest stride first | signature | payload
//
// At stride s the tree joins the nodes at positions j and j + s into position j.
namespace kelo {

using Signature = ByteArray<64>;
using TruncatedDigest = ByteArray<12>;

namespace BatchSign {

inline constexpr uint32_t kMaxBatchSize = 0x7FFF;

// The broadcast's public key, which is also its name.
struct VerifyKey : ByteArray<32> {};

// The seed followed by the public key. It is a secret, so it does not print.
class SignKey {
 public:
  explicit SignKey(const ByteArray<32>& seed);

  VerifyKey verify_key() const;
  const uint8_t* data() const { return bytes_.data(); }
  bool operator==(const SignKey&) const = default;

 private:
  std::array<uint8_t, 64> bytes_{};
};

ByteArray<32> sha256(ByteSpan bytes);
TruncatedDigest truncated_hash(ByteSpan bytes);

// The number of strides of a tree over `count` packets.
unsigned tree_depth(uint32_t count);

// The position that is joined with this one at the stride.
constexpr uint32_t partner_position(uint32_t index, uint32_t stride) {
  return (index % (2 * stride)) ^ stride;
}

}  // namespace BatchSign

// The first 10 to 12 bytes of a signed packet.
struct BatchHeader {
  // Gives nothing unless the index lies within the count and both are in their shortest form.
  static std::optional<BatchHeader> read(ByteReader& reader);
  void write(ByteWriter& writer) const;

  uint32_t epoch;
  uint32_t first_packet_number;
  uint32_t count;
  uint32_t index;
};

// Gathers the input of one node of a tree. It keeps the input, by which a verifier knows the node.
class TruncatedHasher {
 public:
  TruncatedHasher& update(ByteSpan bytes);
  TruncatedHasher& update_varint(uint32_t value);
  TruncatedDigest finish() const { return BatchSign::truncated_hash(input_); }

  ByteSpan input() const { return input_; }

 private:
  ByteWriter input_;
};

// Opens every hash input of a tree, and the signed message, which ties them to one batch of one
// broadcast.
class BatchPrefix {
 public:
  BatchPrefix(const BatchSign::VerifyKey& key, const BatchHeader& header);

  TruncatedHasher leaf(uint32_t index, const TruncatedDigest& payload_digest) const;
  TruncatedHasher node(uint32_t stride, uint32_t position, const TruncatedDigest& left,
                       const TruncatedDigest& right) const;

  ByteWriter signed_message(const TruncatedDigest& root) const;

 private:
  ByteWriter bytes_;
};

}  // namespace kelo
