#include <gmock/gmock.h>

#include "protocol/BatchVerifier.h"
#include "support/Broadcast.h"
#include "support/Helpers.h"

namespace kelo {
namespace {

using enum BatchVerifier::Form;

constexpr uint32_t kEpoch = 74565;

std::vector<Bytes> batch(size_t count, uint32_t first_number = 30) {
  std::vector<Bytes> payloads;
  for (size_t i = 0; i < count; ++i) payloads.emplace_back(10, static_cast<uint8_t>(i));
  return sign(payloads, kEpoch, first_number);
}

BatchVerifier fresh_verifier() { return BatchVerifier(test_key().verify_key()); }

// The values come from an independent implementation.
TEST(BatchSign, MatchesKnownValues) {
  EXPECT_EQ(to_hex(test_key().verify_key()),
            "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  EXPECT_EQ(to_hex(fresh_verifier().swarm_id()),
            "56475aa75463474c0285df5dbf2bcab73da651358839e9b77481b2eab107708c");
  const struct {
    size_t count;
    size_t size;
    const char* digest;
  } cases[] = {
      {1, 84, "20e17e6e93cccd67b0d113a278309b69ee539c7261ce432df2975262e82131b7"},
      {3, 312, "6a86946effb46ed961e089b56985f3dbce02aae5935b3d9fad76f9da59a17138"},
      {200, 35600, "d4c2bbbce75f5d0e911f17372350cb91ec31cfc29f54df5265807758ab66c6b5"},
  };
  for (const auto& [count, size, digest] : cases) {
    Bytes joined;
    for (const Bytes& packet : batch(count)) append(joined, packet);
    EXPECT_EQ(joined.size(), size);
    EXPECT_EQ(to_hex(BatchSign::sha256(joined)), digest);
  }
  EXPECT_TRUE(batch(0).empty());
  EXPECT_TRUE(batch(32768).empty());
}

TEST(BatchSign, EveryPacketVerifiesAloneAndAmongTheOthers) {
  for (size_t count : {1, 2, 3, 5, 8, 129}) {
    BatchVerifier shared = fresh_verifier();
    const std::vector<Bytes> packets = batch(count);
    for (size_t i = count; i-- > 0;) {
      EXPECT_TRUE(fresh_verifier().verify(packets[i], kPacket)) << i << " of " << count;
      const auto verified = shared.verify(packets[i], kPacket).value();
      EXPECT_EQ(verified.epoch, kEpoch);
      EXPECT_EQ(verified.packet_number, 30 + i);
      EXPECT_EQ(to_bytes(verified.payload), Bytes(10, i));
    }
  }
}

TEST(BatchSign, AnyChangeOrCutIsRejected) {
  const Bytes packet = batch(5)[2];
  BatchVerifier verifier = fresh_verifier();
  for (size_t i = 0; i < packet.size(); ++i) {
    Bytes changed = packet;
    changed[i] ^= 1;
    EXPECT_FALSE(verifier.verify(changed, kPacket)) << i;
    EXPECT_FALSE(verifier.verify(to_bytes(ByteSpan(packet).first(i)), kPacket)) << i;
  }
  // The count and the index: none, an index beyond the count, and each written too long.
  for (const char* varints : {"00 00", "05 05", "05 0a", "8005 02", "05 8002"}) {
    Bytes changed = to_bytes(ByteSpan(packet).first(8));
    append(changed, from_hex(varints));
    append(changed, ByteSpan(packet).subspan(10));
    EXPECT_FALSE(verifier.verify(changed, kPacket)) << varints;
    EXPECT_FALSE(BatchVerifier::extract_header(changed)) << varints;
  }
  EXPECT_FALSE(BatchVerifier(BatchSign::VerifyKey{counting_bytes<32>()}).verify(packet, kPacket));

  ASSERT_TRUE(verifier.verify(packet, kPacket));
  Bytes forged = packet;
  forged.back() ^= 1;
  EXPECT_FALSE(verifier.verify(forged, kPacket));
}

TEST(BatchSign, ASignedHeaderProvesItsBatchButIsNoPacket) {
  Bytes header = BatchVerifier::extract_header(batch(3)[1]).value();
  EXPECT_EQ(fresh_verifier().verify(header, kSignedHeader).value().packet_number, 31U);
  EXPECT_FALSE(fresh_verifier().verify(header, kPacket));
  header.pop_back();
  EXPECT_FALSE(fresh_verifier().verify(header, kSignedHeader));
}

// A broken signature shows whether it was looked at.
TEST(BatchSign, ProvenNodesSpareTheSignatureUntilTheyAreForgotten) {
  const std::vector<Bytes> pair = batch(2);
  Bytes broken = pair[1];
  broken[40] ^= 1;
  BatchVerifier verifier = fresh_verifier();
  ASSERT_TRUE(verifier.verify(pair[0], kPacket));
  // A batch has one node fewer than packets.
  for (const Bytes& packet : batch(BatchVerifier::kMaxCachedNodes, 100)) {
    ASSERT_TRUE(verifier.verify(packet, kPacket));
  }
  EXPECT_TRUE(verifier.verify(broken, kPacket));
  ASSERT_TRUE(verifier.verify(batch(2, 50)[0], kPacket));
  EXPECT_FALSE(verifier.verify(broken, kPacket));
}

}  // namespace
}  // namespace kelo
