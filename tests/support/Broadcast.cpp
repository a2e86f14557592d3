#include "support/Broadcast.h"

#include "protocol/StreamFormat.h"
#include "support/Helpers.h"

namespace kelo {

const BatchSign::SignKey& test_key() {
  static const BatchSign::SignKey key(counting_bytes<32>());
  return key;
}

std::vector<Bytes> sign(const std::vector<Bytes>& payloads, uint32_t epoch, uint32_t first_number,
                        const BatchSign::SignKey& key) {
  std::vector<Bytes> packets;
  const auto keep = [&](uint32_t, ByteSpan packet) { packets.push_back(to_bytes(packet)); };
  BatchSigner(key, epoch).sign_batch(keep, first_number, payloads);
  return packets;
}

Bytes record_payload(Microseconds time, std::string_view body, size_t missing, double rate) {
  return to_bytes(PacketPrefix{true, EncodedFineNumber::at_least(rate)}
                      .encode()
                      .bytes(RecordHeader::encode(time, body.size() + missing))
                      .bytes(bytes_of(body)));
}

Bytes continuation_payload(std::string_view bytes, double rate) {
  return to_bytes(
      PacketPrefix{false, EncodedFineNumber::at_least(rate)}.encode().bytes(bytes_of(bytes)));
}

}  // namespace kelo
