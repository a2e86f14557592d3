// Datagrams and clock steps for a viewer or a source. The input is a script, and its steps can
// supply what no fuzzer would guess: the swarm id, cookies, connection ids and the source's
// signature.

#include "support/Broadcast.h"
#include "support/PeerRig.h"

namespace kelo {
namespace {

using D = Dispatcher;

// Plays the input front to back against one peer: a byte picks a step and its sender, and the step
// then reads its own arguments. Reads past the end give zero, so a script cut off inside a step
// still runs.
class Script {
 public:
  // An odd first byte makes the peer a source, an even one a viewer; a non-zero second byte lets
  // it join before the script starts.
  explicit Script(ByteSpan bytes)
      : in_(bytes), rig_(_flag() ? PeerRig::kSource : PeerRig::kViewer) {
    if (in_.u8() != 0) rig_.join();
    // Learns the connection ids that the peer hands out, so that later steps can name live
    // connections. The hook holds this, so a Script must stay where it was built.
    rig_.subject.host->on_send = [this](ByteSpan datagram, const Endpoint& /*to*/) {
      ByteReader reader(datagram);
      if (MessageCode{reader.u8()} != MessageCode::kReceiving) return;
      reader.skip(1);
      connection_ids_.push_back(reader.u32());
    };
  }

  void run() {
    while (in_.remaining() > 0) _step();
    // Lets timers and datagrams still pending after the last step take effect.
    rig_.network.run_for(1s);
  }

 private:
  enum Step {
    kWait,
    kRaw,
    kPong,
    kOffer,
    kPropose,
    kAck,
    kKeepUp,
    kBatch,
    kHeader,
    kFeed,
    kDiscover,
    kCount
  };

  // Arguments are read in braces or one to a statement, so that a script means one thing.
  void _step() {
    // One byte gives both choices: 40 is step 7, kBatch, as 40 % 11, from remote 3, as 40 / 11.
    const uint8_t choice = in_.u8();
    Remote& from = *remotes_[choice / kCount % remotes_.size()];
    const Endpoint& to = rig_.address;
    const Cookie cookie = rig_.peer.make_cookie(from.endpoint);
    // The fields come as a braced tuple because braces evaluate left to right, while the order of
    // plain call arguments is unspecified.
    const auto send = [&](auto sender, const auto& fields) {
      std::apply([&](const auto&... field) { from.send(sender, to, field...); }, fields);
    };
    switch (choice % kCount) {
      case kWait: return _wait();
      case kRaw: return from.send(&D::send, to, _bytes());
      case kPong:
        return send(&D::send_pong, std::tuple{_club(), false, from.endpoint, _time(), cookie});
      case kOffer:
        return send(&D::send_request_receiving,
                    std::tuple{_club(), from.endpoint, _time(), cookie, cookie});
      case kPropose:
        return send(&D::send_receiving, std::tuple{_flag(), _connection_id(), from.endpoint, cookie,
                                                   rig_.peer.swarm_id().first<16>(), _request()});
      case kAck: return send(&D::send_ack, std::tuple{_connection_id(), _number(), _request()});
      case kKeepUp: return send(&D::send_keep_up, std::tuple{_club(), _connection_id(), _number()});
      case kBatch: return _send_batch(from);
      case kHeader:
        return from.send(&D::send_get_hip, to,
                         BatchVerifier::extract_header(sign({Bytes()}, _epoch(), 30)[0]).value());
      case kDiscover: return _discover(from);
      // This is kFeed, the one step without a label of its own; the script sets the size of the
      // message but not its content.
      default: return rig_.peer.add_stream_message(Bytes(in_.u16()));
    }
  }

  // The limit leaves room for every time-out, and keeps a run short.
  void _wait() {
    // One wait lasts at most 255 * 20ms = 5.1s, so one that starts just under the limit ends near
    // 50s.
    const Microseconds step = 20ms * in_.u8();
    if (rig_.network.now() < 45s) rig_.network.run_for(step);
  }

  // The messages that must name the swarm, or a peer that exists.
  void _discover(Remote& from) {
    const Endpoint& to = rig_.address;
    const SwarmId swarm_id = rig_.peer.swarm_id();
    // This can be the sender itself.
    const Endpoint& other = remotes_[in_.u8() % remotes_.size()]->endpoint;
    const int club = _club();
    switch (in_.u8() % 6) {
      case 0: return from.send(&D::send_request_peers, to, club, swarm_id.first<4>());
      case 1: return from.send(&D::send_request_all_peers, to, swarm_id.first<4>());
      case 2: return from.send(&D::send_request_relays, to, club, std::vector{other});
      case 3: return from.send(&D::send_relay, to, club, other);
      case 4: return from.send(&D::send_prove_it, to, club, _connection_id());
      default: return rig_.peer.on_local_peer_announce(from.endpoint, other, swarm_id);
    }
  }

  void _send_batch(Remote& from) {
    const uint32_t epoch = _epoch();
    const uint32_t id = _connection_id();
    const Microseconds send_time = _time();
    // Skips packet numbers, as if packets had been lost. From 30, a gap of 2 and three payloads
    // sign from 32 and leave 35 for the next batch.
    next_packet_ += _number();
    std::vector<Bytes> payloads(1 + in_.u8() % 8);
    for (Bytes& payload : payloads) {
      // A payload is either raw script bytes or a proper record; only records move the stream time
      // on.
      payload = _flag() ? to_bytes(_bytes()) : record_payload(stream_time_ += 100ms, "frame");
    }
    for (const Bytes& packet : sign(payloads, epoch, next_packet_)) {
      from.send(&D::send_payload, rig_.address, send_time, id, ++sequence_, packet);
    }
    next_packet_ += payloads.size();
  }

  bool _flag() { return in_.u8() % 2 != 0; }
  int _club() { return in_.u8() % kClubCount; }
  Microseconds _time() { return rig_.network.now() + 1ms * _number(); }
  ByteSpan _bytes() {
    const size_t size = in_.u8();
    // Clipped to what is left, so that too large a size does not make the reader fail.
    return in_.bytes(std::min(size, in_.remaining()));
  }

  // Mostly small, but it can be anything.
  uint32_t _number() {
    const uint8_t small = in_.u8();
    // 0 to 254 stand for themselves; 255 announces a full four-byte value.
    return small == UINT8_MAX ? in_.u32() : small;
  }

  // Relative to the one that the peer follows.
  uint32_t _epoch() {
    const auto pacer = rig_.peer.pacer();
    // The sum wraps at 32 bits, so a huge number can also reach back: 0xFFFFFFFF gives the epoch
    // before the current one.
    return (pacer ? pacer->position() : 0) + _number();
  }

  uint32_t _connection_id() { return connection_ids_[in_.u8() % connection_ids_.size()]; }

  ClubRequest _request() {
    const uint32_t epoch = _epoch();
    ByteWriter set;
    set.u32(_number());
    // Bytes that do not decode become an empty set, so the request is sent all the same.
    return {epoch, decode_sequence_set(set.bytes(_bytes())).value_or(SequenceSet())};
  }

  // The order of these members matters: rig_ is built from a flag read from in_, and remotes_
  // points into rig_.
  ByteReader in_;
  PeerRig rig_;
  const std::array<Remote*, 6> remotes_ = {&rig_.tracker,      &rig_.add_remote(),
                                           &rig_.add_remote(), &rig_.add_remote(),
                                           &rig_.add_remote(), &rig_.add_remote()};
  // Two made-up ids keep the list from being empty, which the modulo in _connection_id() needs
  // before the peer has sent any.
  std::vector<uint32_t> connection_ids_ = {1, 2};
  uint32_t next_packet_ = 30;
  uint32_t sequence_ = 0;
  Microseconds stream_time_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script({data, size}).run();
  return 0;
}

}  // namespace kelo
