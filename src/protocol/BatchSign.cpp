#include "protocol/BatchSign.h"

#include <sodium.h>
#include <tomcrypt.h>

#include <bit>

namespace kelo {
namespace {

// A varint below this is one byte. A larger one is two, with this bit set in the first.
constexpr uint32_t kVarintFlag = 0x80;

ByteWriter& write_varint(ByteWriter& writer, uint32_t value) {
  return value < kVarintFlag ? writer.u8(value) : writer.u16(value | kVarintFlag << 8);
}

std::optional<uint32_t> read_varint(ByteReader& reader) {
  const uint32_t first = reader.u8();
  if (first < kVarintFlag) return first;
  const uint32_t value = (first - kVarintFlag) << 8 | reader.u8();
  if (value < kVarintFlag) return std::nullopt;
  return value;
}

ByteWriter& write_batch_identity(ByteWriter& writer, const BatchHeader& header) {
  return write_varint(writer.u32(header.epoch).u32(header.first_packet_number), header.count);
}

}  // namespace

namespace BatchSign {

SignKey::SignKey(const ByteArray<32>& seed) {
  VerifyKey unused;
  crypto_sign_seed_keypair(unused.data(), bytes_.data(), seed.data());
}

VerifyKey SignKey::verify_key() const {
  VerifyKey key;
  crypto_sign_ed25519_sk_to_pk(key.data(), bytes_.data());
  return key;
}

ByteArray<32> sha256(ByteSpan bytes) {
  hash_state state;
  sha256_init(&state);
  // The library aborts on the null pointer of an empty span.
  if (!bytes.empty()) sha256_process(&state, bytes.data(), bytes.size());
  ByteArray<32> digest;
  sha256_done(&state, digest.data());
  return digest;
}

TruncatedDigest truncated_hash(ByteSpan bytes) {
  return sha256(bytes).first<sizeof(TruncatedDigest)>();
}

unsigned tree_depth(uint32_t count) { return count < 2 ? count : std::bit_width(count - 1); }

}  // namespace BatchSign

std::optional<BatchHeader> BatchHeader::read(ByteReader& reader) {
  const uint32_t epoch = reader.u32();
  const uint32_t first_packet_number = reader.u32();
  const auto count = read_varint(reader);
  const auto index = read_varint(reader);
  if (!reader.ok() || !count || !index || *index >= *count) return std::nullopt;
  return BatchHeader{epoch, first_packet_number, *count, *index};
}

void BatchHeader::write(ByteWriter& writer) const {
  write_varint(write_batch_identity(writer, *this), index);
}

TruncatedHasher& TruncatedHasher::update(ByteSpan bytes) {
  input_.bytes(bytes);
  return *this;
}

TruncatedHasher& TruncatedHasher::update_varint(uint32_t value) {
  write_varint(input_, value);
  return *this;
}

BatchPrefix::BatchPrefix(const BatchSign::VerifyKey& key, const BatchHeader& header) {
  write_batch_identity(bytes_.bytes(key), header);
}

TruncatedHasher BatchPrefix::leaf(uint32_t index, const TruncatedDigest& payload_digest) const {
  return TruncatedHasher().update(bytes_).update_varint(index).update(payload_digest);
}

TruncatedHasher BatchPrefix::node(uint32_t stride, uint32_t position, const TruncatedDigest& left,
                                  const TruncatedDigest& right) const {
  TruncatedHasher hasher;
  hasher.update(bytes_).update_varint(stride).update_varint(position).update(left).update(right);
  return hasher;
}

ByteWriter BatchPrefix::signed_message(const TruncatedDigest& root) const {
  ByteWriter message = bytes_;
  message.bytes(root);
  return message;
}

}  // namespace kelo
