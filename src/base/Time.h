#pragma once

#include <chrono>

namespace kelo {

using namespace std::chrono_literals;

// Both a span of time and a reading of a Scheduler's clock, whose origin is arbitrary.
using Microseconds = std::chrono::microseconds;

// Waits are cut to this, which is as good as for ever and still fits a nanosecond deadline.
inline constexpr Microseconds kLongestWait = std::chrono::years(100);

inline double to_seconds(Microseconds time) { return std::chrono::duration<double>(time).count(); }

// Truncates toward zero and saturates; NaN gives zero.
Microseconds from_seconds(double seconds);

}  // namespace kelo
