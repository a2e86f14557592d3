// When a broadcast is started again, both runs may feed the swarm for a while. A signed header of
// the newer one spreads to whoever is behind, until it reaches the older source, which leaves.

#include "swarm/Peer.h"

namespace kelo {

// An uploader asks when acknowledgements show it a newer epoch. Only the far end of the connection
// that the question names is answered, and only where that connection has shown it receives:
// anyone else could aim the answer, many times the size of the question, at whomever it liked. The
// connection's id was told to its address alone, so a forger who stands at a partner's address
// does not know it. A download merely proposed, to whoever a pong came from, proves nothing.
void Peer::on_prove_it(const Endpoint& from, int club, uint32_t connection_id) {
  _act([&](DeferredActions& actions) {
    const Connection* download = _find_download(club, connection_id, from);
    const bool named =
        (download && download->established) || _find_partner(club, connection_id, from);
    if (!named || !_may_answer(from, AnswerLimiter::Kind::kHeader)) return;
    actions.add(&Dispatcher::send_get_hip, dispatcher_, from, signed_header_);
  });
}

// To the sender of a packet of an older run, which anyone may have recorded and send again in a
// victim's name.
void Peer::_send_header(const Endpoint& to, size_t packet_size) {
  _act([&](DeferredActions& actions) {
    const size_t answer = AnswerLimiter::on_the_wire(MessageGetHip::size(signed_header_.size()));
    if (answer > _answer_room(to, to, MessagePayload::size(packet_size))) return;
    if (!_may_answer(to, AnswerLimiter::Kind::kHeader)) return;
    actions.add(&Dispatcher::send_get_hip, dispatcher_, to, signed_header_);
  });
}

void Peer::on_get_hip(const Endpoint& /*from*/, ByteSpan signed_header) {
  _act([&](DeferredActions& actions) {
    if (!verifier_) return;
    const auto verified = verifier_->verify(signed_header, BatchVerifier::Form::kSignedHeader);
    if (!verified) return;
    if (is_source_ && epoch_ < verified->epoch) {
      actions.add(&Peer::_leave_swarm, this, true);
    } else {
      actions.add(&Peer::_accept_header, this, verified->epoch, signed_header);
    }
  });
}

// The header has been verified. It is kept, and passed upstream, only if its epoch is news.
void Peer::_accept_header(uint32_t epoch, ByteSpan signed_header) {
  std::unique_lock lock(mutex_);
  const auto pacer = stopped_ ? nullptr : pacer_;
  lock.unlock();
  if (!pacer || !pacer->advance_position(epoch)) return;

  _act([&](DeferredActions& actions) {
    signed_header_ = to_bytes(signed_header);
    for (const auto& club : downloads_) {
      for (const auto& [id, download] : club) {
        actions.add(&Dispatcher::send_get_hip, dispatcher_, download.address, signed_header);
      }
    }
  });
}

}  // namespace kelo
