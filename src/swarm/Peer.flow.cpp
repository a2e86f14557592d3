#include "swarm/Peer.h"
#include "logging/Log.h"
#include "protocol/StreamFormat.h"

namespace kelo {
namespace {

// A connection is given up when it loses more datagrams in a row than this, or when a packet takes
// this much longer than the fastest did: the uploader is congested.
constexpr uint32_t kMaxSequenceGap = 20;
constexpr Microseconds kMaxLateness = 200ms;
constexpr Microseconds kMaxInClubLateness = 400ms;

}  // namespace

void Peer::send_payload(const Endpoint& to, uint32_t connection_id, uint32_t sequence,
                        ByteSpan packet, Microseconds send_time) {
  _act([&](DeferredActions& actions) {
    actions.add(&Dispatcher::send_payload, dispatcher_, to, send_time, connection_id, sequence,
                packet);
  });
}

void Peer::send_keep_up(const Endpoint& to, uint32_t connection_id, uint32_t sequence, int club) {
  _act([&](DeferredActions& actions) {
    actions.add(&Dispatcher::send_keep_up, dispatcher_, to, club, connection_id, sequence);
  });
}

void Peer::_send_keep_ups() {
  _act([&](DeferredActions& actions) {
    _schedule(kKeepUpPeriod, &Peer::_send_keep_ups);
    actions.add(&Pacer::send_keep_ups, pacer_, kKeepUpPeriod);
  });
}

// A genuine packet is forwarded and played whatever becomes of the connection it came on.
void Peer::on_payload(const Endpoint& from, WireTime send_time, uint32_t connection_id,
                      uint32_t sequence, ByteSpan packet) {
  std::unique_lock lock(mutex_);
  if (shut_down_ || is_source_ || !joined_) return;
  const auto verified = verifier_.value().verify(packet, BatchVerifier::Form::kPacket);
  if (!verified) return;
  const int club = club_of(verified->packet_number);
  if (stopped_) {
    const auto dispatcher = dispatcher_;
    const bool answer = _may_answer(from, AnswerLimiter::Kind::kStrayMessage);
    lock.unlock();
    if (answer) dispatcher->send_not_receiving(from, club, connection_id);
    return;
  }
  lock.unlock();

  _forward(from, packet, *verified);
  _act([&](DeferredActions& actions) {
    if (Connection* connection = _find_download(club, connection_id, from)) {
      _judge_payload(*connection, send_time, sequence, actions);
    } else if (_may_answer(from, AnswerLimiter::Kind::kStrayMessage)) {
      actions.add(&Dispatcher::send_not_receiving, dispatcher_, from, club, connection_id);
    }
  });
  _play(*verified);
}

// Brings whichever side is behind up to the other's epoch, and hands a packet of our club on.
void Peer::_forward(const Endpoint& from, ByteSpan packet,
                    const BatchVerifier::Verified& verified) {
  std::unique_lock lock(mutex_);
  if (stopped_) return;
  const auto pacer = pacer_;
  const bool member = club_member_[club_of(verified.packet_number)];
  lock.unlock();

  const uint32_t epoch = pacer->position();
  if (epoch > verified.epoch) return _send_header(from, packet.size());
  if (epoch < verified.epoch) {
    _accept_header(verified.epoch, BatchVerifier::extract_header(packet).value());
  }
  if (member) {
    ByteReader payload(verified.payload);
    const double rate = PacketPrefix::read(payload).rate.value();
    pacer->on_payload(verified.epoch, verified.packet_number, rate, packet);
  }
}

void Peer::_judge_payload(Connection& connection, WireTime send_time, uint32_t sequence,
                          DeferredActions& actions) {
  const Microseconds now = scheduler_->time();
  connection.last_receive = now;
  connection.last_send_time = unwrap_sequence(send_time, connection.last_send_time);
  const Microseconds delay = now - connection.last_send_time;
  connection.min_delay = std::min(connection.min_delay, delay);

  const Microseconds limit = club_member_[connection.club] ? kMaxInClubLateness : kMaxLateness;
  if (delay > connection.min_delay + limit) {
    actions.add(&Peer::on_not_uploading, this, connection.address, connection.club,
                connection.connection_id, NotUploadingReason::kDroppedByDownloader);
    actions.add(&Dispatcher::send_not_receiving, dispatcher_, connection.address, connection.club,
                connection.connection_id);
  } else {
    _accept_sequence(connection, sequence, actions);
  }
}

// Ends the connection instead if too much has been lost on it.
bool Peer::_accept_sequence(Connection& connection, uint32_t sequence, DeferredActions& actions) {
  if (connection.max_sequence + kMaxSequenceGap < sequence) {
    log_debug("%d sending not receiving to %d (sequence number = %u, max received = %u)",
              public_endpoint_, connection.address, sequence, connection.max_sequence);
    _end_download(connection, actions);
    return false;
  }
  connection.established = true;
  connection.max_sequence = std::max(connection.max_sequence, sequence);
  return true;
}

// Every uploader of the club hears of a new packet at once, so that the others need not send it.
void Peer::_play(const BatchVerifier::Verified& verified) {
  std::unique_lock lock(mutex_);
  if (stopped_) return;
  const auto pacer = pacer_;
  const auto smoother = smoother_;
  lock.unlock();

  if (pacer->position() != verified.epoch) return;
  if (!smoother->on_packet(verified.epoch, verified.packet_number, verified.payload)) return;
  _act([&](DeferredActions& actions) {
    bytes_received_ += verified.payload.size();
    _for_each_download(club_of(verified.packet_number), [&](const Connection& download) {
      actions.add(&Peer::_send_ack, this, download.club, download.connection_id);
    });
  });
}

void Peer::on_keep_up(const Endpoint& from, int club, uint32_t connection_id, uint32_t sequence) {
  _act([&](DeferredActions& actions) {
    Connection* connection = _find_download(club, connection_id, from);
    if (!connection) {
      if (!_may_answer(from, AnswerLimiter::Kind::kStrayMessage)) return;
      log_debug("%d sending not receiving to %d (club = %d, connection id = %u)", public_endpoint_,
                from, club, connection_id);
      actions.add(&Dispatcher::send_not_receiving, dispatcher_, from, club, connection_id);
    } else if (_accept_sequence(*connection, sequence, actions)) {
      connection->last_receive = scheduler_->time();
      actions.add(&Peer::_send_ack, this, club, connection_id);
    }
  });
}

// A download is acknowledged only once its uploader has sent on it. Until then it was proposed to
// whoever a pong came from, which anyone may forge, and every packet played would draw an ack to
// that address: the proposal is all that it gets.
void Peer::_send_ack(int club, uint32_t connection_id) {
  ClubRequest request = club_request(club);
  _act([&](DeferredActions& actions) {
    Connection* connection = _find_download(club, connection_id);
    if (!connection || !connection->established) return;
    connection->last_ack_sent = scheduler_->time();
    actions.add(&Dispatcher::send_ack, dispatcher_, connection->address, connection_id,
                connection->max_sequence, std::move(request));
  });
}

// Acknowledges on the connections where nothing else has called for it lately.
void Peer::_send_acks() {
  const PerClub<ClubRequest> requests = _club_requests();
  _act([&](DeferredActions& actions) {
    const Microseconds now = scheduler_->time();
    for (int club = 0; club < kClubCount; ++club) {
      _for_each_download(club, [&](Connection& download) {
        if (!download.established || download.last_ack_sent + kAckPeriod >= now) return;
        download.last_ack_sent = now;
        actions.add(&Dispatcher::send_ack, dispatcher_, download.address, download.connection_id,
                    download.max_sequence, std::cref(requests[club]));
      });
    }
    _schedule(kAckPeriod, &Peer::_send_acks);
  });
}

PerClub<ClubRequest> Peer::_club_requests() {
  PerClub<ClubRequest> requests;
  for (int club = 0; club < kClubCount; ++club) requests[club] = club_request(club);
  return requests;
}

void Peer::on_ack(const Endpoint& from, uint32_t connection_id, uint32_t max_sequence,
                  const ClubRequest& request) {
  const int club = club_of(request.packets.base);
  std::unique_lock lock(mutex_);
  if (shut_down_) return;
  const auto dispatcher = dispatcher_;
  Partner* partner = _find_partner(club, connection_id, from);
  if (!partner) {
    const auto reason =
        stopped_ ? NotUploadingReason::kStopped : NotUploadingReason::kUnknownConnection;
    // The connection lives on at another port of that address, and whoever speaks for it here is
    // not told otherwise: if it has moved, its download ends soon enough for want of packets.
    const bool held = !stopped_ && _note_moved_partner(club, connection_id, from);
    const bool answer = !held && _may_answer(from, AnswerLimiter::Kind::kStrayMessage);
    lock.unlock();
    if (answer) dispatcher->send_not_uploading(from, club, connection_id, reason);
    return;
  }
  partner->last_ack_time = scheduler_->time();
  const auto pacer = pacer_;
  lock.unlock();

  const uint32_t epoch = pacer->position();
  if (epoch != 0 && epoch < request.epoch) dispatcher->send_prove_it(from, club, connection_id);
  pacer->on_ack(connection_id, max_sequence, request);
}

}  // namespace kelo
