/*
 * Turns seconds into whole microseconds, so 1.5 gives 1500000.
 */
#include "base/Time.h"

#include <cmath>

namespace kelo {

Microseconds from_seconds(double seconds) {
  constexpr double kCountLimit = 0x1p63;
  const double count = seconds * std::micro::den;
  if (std::isnan(count)) return 0us;
  // Checked before the cast, which is undefined for a value out of range.
  if (count >= kCountLimit) return Microseconds::max();
  if (count <= -kCountLimit) return Microseconds::min();
  return Microseconds(static_cast<Microseconds::rep>(count));
}

}  // namespace kelo
