#include "swarm/SmoothingSession.h"
#include "logging/Log.h"

namespace kelo {
namespace {

// Also the length of a slot of the delay window.
constexpr Microseconds kInactivityCheckPeriod = 4s;
constexpr Microseconds kStartTimeout = 15s;
constexpr Microseconds kStallTimeout = 30s;
constexpr Microseconds kMaxPlayDelay = 25s;

// How far beyond the recent worst delay a message is waited for, and how deep the buffer may be.
constexpr Microseconds kDelayMargin = 2s;

// A buffer that is too deep gives up this share of the time between two messages.
constexpr double kCatchUpShare = 0.1;

}  // namespace

Microseconds SmoothingSession::pause_time() const {
  std::lock_guard lock(mutex_);
  return pause_time_;
}

void SmoothingSession::_record_delay(Microseconds message_time, bool minimum_only) {
  delays_.observe(scheduler_->time() - message_time, minimum_only);
}

// A message that is later than planned is due at once, and the buffer keeps that depth.
void SmoothingSession::_start_queue() {
  waiting_ = false;
  const Microseconds lateness = scheduler_->time() - queue_.front().time;
  offset_ = std::max(offset_.value_or(lateness), lateness);
  ++generation_;
  _schedule_next();
}

void SmoothingSession::_schedule_next() {
  const Microseconds time = queue_.front().time;
  Microseconds& offset = offset_.value();
  Microseconds delay = std::max(offset + time - scheduler_->time(), 0us);
  if (const auto worst = delays_.maximum(); worst && offset > *worst + kDelayMargin) {
    const auto share = (time - last_released_time_) * kCatchUpShare;
    const Microseconds gain = std::min(std::chrono::duration_cast<Microseconds>(share), delay);
    offset -= gain;
    delay -= gain;
  }
  scheduler_->schedule(std::bind_front(&SmoothingSession::_play_next, shared_from_this()), delay);
}

// The dry timer.
void SmoothingSession::_schedule_skip(Microseconds lateness) {
  const auto worst = delays_.maximum();
  scheduler_->schedule(
      std::bind_front(&SmoothingSession::_skip_ahead, shared_from_this(), generation_),
      worst ? std::max(*worst + kDelayMargin - lateness, 0us) : 0us);
}

void SmoothingSession::_play_next() {
  _take_over();
  std::unique_lock lock(mutex_);
  if (killed_) return;
  const auto delegate = delegate_;
  const Message message = std::move(queue_.front());
  queue_.pop_front();

  const Microseconds now = scheduler_->time();
  const Microseconds lateness = now - message.time;
  const Microseconds min_delay = delays_.minimum().value();
  if (lateness - min_delay > kMaxPlayDelay) {
    log_debug("smoothing session %p aborting (time = %llu, packet time = %llu, min delay = %llu)",
              this, now.count(), message.time.count(), min_delay.count());
    lock.unlock();
    delegate->session_aborted();
    return;
  }

  last_released_time_ = message.time;
  pause_time_ = now;
  if (queue_.empty()) {
    _schedule_skip(lateness);
  } else {
    _schedule_next();
  }
  lock.unlock();
  delegate->play_message(message.body, lateness - min_delay);
}

// Before the first release, ends the session that has been playing so far.
void SmoothingSession::_take_over() {
  std::unique_lock lock(mutex_);
  if (killed_ || std::exchange(playing_, true) || !predecessor_) return;
  const auto predecessor = std::move(predecessor_);
  const auto delegate = delegate_;
  lock.unlock();
  predecessor->kill();
  delegate->session_started();
}

void SmoothingSession::_skip_ahead(uint32_t generation) {
  std::lock_guard lock(mutex_);
  if (killed_ || generation != generation_) return;
  waiting_ = true;
  const auto start =
      std::ranges::find_if(stored_, [&](const auto& packet) { return _try_begin(packet.first); });
  if (start != stored_.end()) _begin_at(start->first);
}

void SmoothingSession::_check_inactivity() {
  std::unique_lock lock(mutex_);
  if (killed_) return;
  const Microseconds now = scheduler_->time();
  if (now - pause_time_ > (playing_ ? kStallTimeout : kStartTimeout)) {
    log_debug("smoothing session %p aborting (time = %llu, last play time = %llu)", this,
              now.count(), pause_time_.count());
    const auto delegate = delegate_;
    lock.unlock();
    delegate->session_aborted();
    return;
  }
  delays_.advance();
  scheduler_->schedule(std::bind_front(&SmoothingSession::_check_inactivity, shared_from_this()),
                       kInactivityCheckPeriod);
}

}  // namespace kelo
