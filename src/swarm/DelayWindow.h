#pragma once

#include <algorithm>
#include <optional>

#include <boost/circular_buffer.hpp>

#include "base/Time.h"

namespace kelo {

// The best delay ever observed, and the worst of the last few time slots.
//
// A delay is the local clock minus the source's, so it includes their unknown difference and may
// have any value: only comparisons between delays mean anything, and no value can stand for "none".
class DelayWindow {
 public:
  std::optional<Microseconds> minimum() const { return minimum_; }
  std::optional<Microseconds> maximum() const { return *std::ranges::max_element(slots_); }

  void observe(Microseconds delay, bool minimum_only) {
    minimum_ = std::min(minimum_.value_or(delay), delay);
    if (!minimum_only) slots_.back() = std::max(slots_.back().value_or(delay), delay);
  }

  // Begins a slot, and forgets the oldest.
  void advance() { slots_.push_back(std::nullopt); }

 private:
  static constexpr size_t kSlotCount = 5;

  std::optional<Microseconds> minimum_;
  boost::circular_buffer<std::optional<Microseconds>> slots_{kSlotCount, std::nullopt};
};

}  // namespace kelo
