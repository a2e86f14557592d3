#pragma once

#include <array>
#include <cstdint>

#include "base/ByteArray.h"
#include "base/ByteWriter.h"
#include "protocol/Encodings.h"
#include "protocol/SequenceSet.h"

// The vocabulary of the swarm protocol; docs/protocol.md has the layouts.
namespace kelo {

inline constexpr uint32_t kProtocolVersion = 15;

using SwarmId = ByteArray<32>;     // SHA-256 of the broadcast's public key.
using SwarmCheck = ByteArray<16>;  // Its first bytes.
using SwarmTag = ByteArray<4>;     // Likewise.
using Cookie = ByteArray<16>;      // Shows that its holder receives at the address it was made for.

// The state of one club at a downloader, as `receiving` and `ack` report it.
struct ClubRequest {
  uint32_t epoch = 0;
  SequenceSet packets;
};

enum class MessageCode : uint8_t {
  kJoinSwarm = 0,
  kLeaveSwarm = 1,
  kStillHere = 2,
  kJoinSwarmResponse = 3,
  kPayload = 4,
  kKeepUp = 5,
  kFoad = 6,
  kRequestRelays = 7,
  kPing = 8,
  kRequestReceiving = 11,
  kNotUploading = 12,
  kReceiving = 20,
  kNotReceiving = 21,
  kPong = 27,
  kRequestPeers = 30,
  kRequestPeersResponse = 31,
  kRequestAllPeers = 35,
  kRequestAllPeersResponse = 36,
  kRelay = 38,
  kStillHereResponse = 44,
  kGetHip = 46,
  kAck = 48,
  kLocalPeerAnnounce = 50,
  kProveIt = 52,
};

enum class NotUploadingReason : uint8_t {
  kDroppedByDownloader = 1,  // Never sent: what a downloader tells itself.
  kStopped = 2,
  kNotInClub = 3,
  kWrongSwarm = 4,
  kReplaced = 5,
  kTooManyPartners = 6,
  kUnknownConnection = 7,
  kAckTimeout = 9,
  kOwnEndpoint = 10,
};

struct MessageName {
  MessageCode code;
  const char* name;
};

// The messages that have statistics.
inline constexpr auto kMessageNames = std::to_array<MessageName>({
    {MessageCode::kJoinSwarm, "join_swarm"},
    {MessageCode::kJoinSwarmResponse, "join_swarm_response"},
    {MessageCode::kPayload, "payload"},
    {MessageCode::kKeepUp, "keep_up"},
    {MessageCode::kFoad, "foad"},
    {MessageCode::kPing, "ping"},
    {MessageCode::kRequestReceiving, "request_receiving"},
    {MessageCode::kNotUploading, "not_uploading"},
    {MessageCode::kReceiving, "receiving"},
    {MessageCode::kNotReceiving, "not_receiving"},
    {MessageCode::kPong, "pong"},
    {MessageCode::kRequestPeers, "request_peers"},
    {MessageCode::kRequestPeersResponse, "request_peers_response"},
    {MessageCode::kRequestAllPeers, "request_all_peers"},
    {MessageCode::kRequestAllPeersResponse, "request_all_peers_response"},
    {MessageCode::kRelay, "relay"},
    {MessageCode::kStillHereResponse, "still_here_response"},
    {MessageCode::kGetHip, "get_hip"},
    {MessageCode::kAck, "ack"},
    {MessageCode::kLocalPeerAnnounce, "local_peer_announce"},
    {MessageCode::kProveIt, "prove it"},
});

// A list of request_all_peers_response is counted in one byte.
inline constexpr size_t kMaxPeersPerClub = 255;

inline constexpr size_t kPongPadding = 3;

// The shape of a message of variable length: a header, which includes the code, and any number of
// elements.
template <MessageCode Code, size_t HeaderSize, size_t ElementSize>
struct MessageRecord {
  static constexpr MessageCode kCode = Code;
  static constexpr size_t size(size_t count = 0) { return HeaderSize + count * ElementSize; }
};

// Messages of one size.
template <MessageCode Code, size_t Size>
using FixedMessage = MessageRecord<Code, Size, 0>;

using MessagePayload = MessageRecord<MessageCode::kPayload, 13, 1>;
using MessageRequestRelays = MessageRecord<MessageCode::kRequestRelays, 2, EncodedEndpoint::kSize>;
using MessageReceiving = MessageRecord<MessageCode::kReceiving, 48, 1>;
using MessageRequestPeersResponse =
    MessageRecord<MessageCode::kRequestPeersResponse, 2, EncodedEndpoint::kSize>;
using MessageRequestAllPeersResponse = MessageRecord<MessageCode::kRequestAllPeersResponse, 1, 1>;
using MessageGetHip = MessageRecord<MessageCode::kGetHip, 1, 1>;
using MessageAck = MessageRecord<MessageCode::kAck, 13, 1>;
using MessageKeepUp = FixedMessage<MessageCode::kKeepUp, 10>;
using MessagePing = FixedMessage<MessageCode::kPing, 6>;
using MessageNotUploading = FixedMessage<MessageCode::kNotUploading, 7>;
using MessageNotReceiving = FixedMessage<MessageCode::kNotReceiving, 6>;
using MessagePong = FixedMessage<MessageCode::kPong, 36>;
using MessageRequestPeers = FixedMessage<MessageCode::kRequestPeers, 6>;
using MessageRequestAllPeers = FixedMessage<MessageCode::kRequestAllPeers, 5>;
using MessageRelay = FixedMessage<MessageCode::kRelay, 8>;
using MessageProveIt = FixedMessage<MessageCode::kProveIt, 6>;

// A datagram with its code written.
inline ByteWriter begin_message(MessageCode code, size_t expected_size = 0) {
  ByteWriter message(expected_size);
  message.u8(static_cast<uint8_t>(code));
  return message;
}

// The same in one block with room for `count` elements.
template <typename Record>
ByteWriter allocate_message(size_t count) {
  return begin_message(Record::kCode, Record::size(count));
}

}  // namespace kelo
