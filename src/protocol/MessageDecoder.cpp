/*
 * Turns one datagram into at most one handler call. The code byte picks the operation, the fields
 * are read in wire order into a tuple, and only then does Delivery ask the reader whether they
 * were good. Failures need no early return: the reader remembers them, reading goes on, and the
 * call is skipped. The order within each braced list is the wire layout, so it must not be changed
 * for looks.
 */
#include "protocol/MessageDecoder.h"

#include <tuple>

namespace kelo {
namespace {

// Reads the protocol's field types and remembers whether all of them were present and valid.
class FieldReader : public ByteReader {
 public:
  using ByteReader::ByteReader;

  bool valid() const { return ok() && valid_; }

  bool flag() { return u8() != 0; }
  WireTime time() { return WireTime{u32()}; }
  Endpoint endpoint() { return read_endpoint(*this); }
  void expect_version() { _require(u32() == kProtocolVersion); }

  int club() {
    const int value = u8();
    _require(value < kClubCount);
    return value;
  }

  SwarmStatus status() { return {_duration(), _duration(), u32(), u8()}; }

  // A count that promises more than the datagram holds ends the loop after the first read that
  // fails. The bad entry may be in the list, but the message is then not delivered.
  MessageHandler::Endpoints endpoints(size_t count) {
    MessageHandler::Endpoints list;
    while (count-- > 0 && ok()) list.push_back(endpoint());
    return list;
  }

  // Takes whole endpoints up to the datagram's end, so this must be the last field: 20 bytes left
  // give 20 / 6 = 3 endpoints, and 2 bytes stay unread.
  MessageHandler::Endpoints endpoints() { return endpoints(remaining() / EncodedEndpoint::kSize); }

  PerClub<MessageHandler::Endpoints> counted_lists() {
    PerClub<MessageHandler::Endpoints> lists;
    for (auto& list : lists) list = endpoints(u8());
    return lists;
  }

  Cookie padded_cookie() {
    skip(kPongPadding);
    return array<16>();
  }

  // The set has no length of its own and takes the rest, so nothing can follow it. One that fails
  // to decode is replaced by an empty set just to have something to return, as _require has
  // already barred delivery.
  ClubRequest request(uint32_t epoch) {
    auto packets = decode_sequence_set(rest());
    _require(packets.has_value());
    return {epoch, std::move(packets).value_or(SequenceSet{})};
  }

 private:
  // Once false, valid_ stays false, whatever later fields hold.
  void _require(bool condition) { valid_ = valid_ && condition; }
  Microseconds _duration() { return from_seconds(EncodedCoarseNumber{u16()}.value()); }

  bool valid_ = true;
};

// One datagram on its way to the handler.
struct Delivery {
  // The fields come in braces, which, unlike arguments, are evaluated from left to right.
  template <typename... Parameters>
  void to(void (MessageHandler::*operation)(const Endpoint&, Parameters...),
          const std::tuple<std::remove_cvref_t<Parameters>...>& fields) const {
    if (!in.valid()) return;
    std::apply([&](const auto&... field) { (handler.*operation)(from, field...); }, fields);
  }

  // A reference, not a copy: the fields are read after this is built, and to() must see how that
  // went.
  const FieldReader& in;
  const Endpoint& from;
  MessageHandler& handler;
};

// The one message whose fields do not come in the handler's order: the epoch stands apart.
void decode_receiving(FieldReader& in, const Delivery& deliver) {
  // Named locals fix the order of reading: the epoch comes before the cookie on the wire but
  // reaches the handler last, inside the request.
  const bool in_club = in.flag();
  const uint32_t connection_id = in.u32();
  const Endpoint public_endpoint = in.endpoint();
  const uint32_t epoch = in.u32();
  deliver.to(&MessageHandler::on_receiving, {in_club, connection_id, public_endpoint,
                                             in.array<16>(), in.array<16>(), in.request(epoch)});
}

}  // namespace

void decode_message(ByteSpan datagram, const Endpoint& from, MessageHandler& handler) {
  using enum MessageCode;
  using H = MessageHandler;
  FieldReader in(datagram);
  const Delivery deliver{in, from, handler};

  const MessageCode code{in.u8()};
  // A wrong version does not stop the reading here; it marks the reader, and the delivery below is
  // skipped.
  if (code == kPing || code == kPong || code == kLocalPeerAnnounce) in.expect_version();
  switch (code) {
    case kJoinSwarmResponse:
      return deliver.to(&H::on_join_swarm_response,
                        {in.endpoint(), in.status(), in.club(), in.endpoints()});
    case kPayload: return deliver.to(&H::on_payload, {in.time(), in.u32(), in.u32(), in.rest()});
    case kKeepUp: return deliver.to(&H::on_keep_up, {in.club(), in.u32(), in.u32()});
    case kFoad: return deliver.to(&H::on_foad, {});
    case kRequestRelays: return deliver.to(&H::on_request_relays, {in.club(), in.endpoints()});
    case kPing: return deliver.to(&H::on_ping, {in.club()});
    case kRequestReceiving:
      return deliver.to(&H::on_request_receiving,
                        {in.club(), in.endpoint(), in.time(), in.array<16>(), in.array<16>()});
    case kNotUploading:
      return deliver.to(&H::on_not_uploading, {in.club(), in.u32(), NotUploadingReason{in.u8()}});
    case kReceiving: return decode_receiving(in, deliver);
    case kNotReceiving: return deliver.to(&H::on_not_receiving, {in.club(), in.u32()});
    case kPong:
      return deliver.to(&H::on_pong,
                        {in.club(), in.flag(), in.endpoint(), in.time(), in.padded_cookie()});
    case kRequestPeers: return deliver.to(&H::on_request_peers, {in.club(), in.array<4>()});
    case kRequestPeersResponse:
      return deliver.to(&H::on_request_peers_response, {in.club(), in.endpoints()});
    case kRequestAllPeers: return deliver.to(&H::on_request_all_peers, {in.array<4>()});
    case kRequestAllPeersResponse:
      return deliver.to(&H::on_request_all_peers_response, {in.counted_lists()});
    case kRelay: return deliver.to(&H::on_relay, {in.club(), in.endpoint()});
    case kStillHereResponse: return deliver.to(&H::on_still_here_response, {in.status()});
    case kGetHip: return deliver.to(&H::on_get_hip, {in.rest()});
    // The epoch is an argument of request(), so it is read before the body takes the rest.
    case kAck: return deliver.to(&H::on_ack, {in.u32(), in.u32(), in.request(in.u32())});
    case kLocalPeerAnnounce:
      return deliver.to(&H::on_local_peer_announce, {in.endpoint(), in.array<32>()});
    case kProveIt: return deliver.to(&H::on_prove_it, {in.club(), in.u32()});
    default: return;
  }
}

}  // namespace kelo
