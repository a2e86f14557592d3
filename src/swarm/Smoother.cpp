#include "swarm/Smoother.h"

#include "swarm/SmoothingSession.h"

namespace kelo {

Smoother::Smoother(uint32_t placeholder_epoch, std::shared_ptr<SmootherDelegate> delegate,
                   std::shared_ptr<Scheduler> scheduler)
    : placeholder_epoch_(placeholder_epoch),
      delegate_(std::move(delegate)),
      scheduler_(std::move(scheduler)) {}

bool Smoother::on_packet(uint32_t epoch, uint32_t packet_number, ByteSpan payload) {
  const auto session = _ensure_session();
  return session && session->on_packet(epoch, packet_number, payload);
}

ClubRequest Smoother::club_request(int club) {
  const auto session = _ensure_session();
  return session ? session->club_request(club) : ClubRequest();
}

Microseconds Smoother::pause_time() const {
  std::unique_lock lock(mutex_);
  const auto session = session_;
  lock.unlock();
  return session ? session->pause_time() : 0us;
}

void Smoother::stop() {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  const auto session = std::move(session_);
  const auto delegate = std::move(delegate_);
  const auto scheduler = std::move(scheduler_);
  lock.unlock();
  if (session) session->kill();
}

bool Smoother::accept_session(std::shared_ptr<SmoothingSession> session) {
  std::unique_lock lock(mutex_);
  if (stopped_) {
    // It was made while stop() ran on another thread, and nobody else will end it.
    lock.unlock();
    session->kill();
    return false;
  }
  session_.swap(session);
  return session_ != session;
}

void Smoother::packets_skipped(const std::vector<uint32_t>& packet_numbers) {
  if (const auto delegate = _delegate()) delegate->packets_skipped(packet_numbers);
}

void Smoother::session_aborted() {
  if (const auto delegate = _delegate()) delegate->session_aborted();
}

void Smoother::play_message(ByteSpan message, Microseconds play_delay) {
  if (const auto delegate = _delegate()) delegate->play_message(message, play_delay);
}

void Smoother::session_started() {
  if (const auto delegate = _delegate()) delegate->session_started();
}

Microseconds Smoother::packet_time(WireTime time, Microseconds reference) {
  const auto delegate = _delegate();
  return delegate ? delegate->packet_time(time, reference) : 0us;
}

std::shared_ptr<SmoothingSession> Smoother::_ensure_session() {
  std::unique_lock lock(mutex_);
  if (session_ || stopped_) return session_;
  auto session =
      std::make_shared<SmoothingSession>(placeholder_epoch_, shared_from_this(), scheduler_);
  session_ = session;
  lock.unlock();
  session->initialize();
  return session;
}

std::shared_ptr<SmootherDelegate> Smoother::_delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

}  // namespace kelo
