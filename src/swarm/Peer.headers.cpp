// When a broadcast is started again, both runs may feed the swarm for a while. A signed header of
// the newer one spreads to whoever is behind, until it reaches the older source, which leaves.

#include "swarm/Peer.h"

namespace kelo {

// An uploader asks when acknowledgements show it a newer epoch. Only the far end of a connection
// that has shown it receives at its address is answered: anyone else could aim the answer, many
// times the size of the question, at whomever it liked. A download merely proposed, to whoever a
// pong came from, proves nothing.
void Peer::on_prove_it(const Endpoint& from, int /*club*/, uint32_t /*connection_id*/) {
  _act([&](DeferredActions& actions) {
    if (_is_proven(from)) actions.add(&Dispatcher::send_get_hip, dispatcher_, from, signed_header_);
  });
}

void Peer::_send_header(const Endpoint& to) {
  _act([&](DeferredActions& actions) {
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
