#pragma once

#include <span>
#include <vector>

namespace kelo {

// The bits of a set of aggregates, in the order in which they are published.
enum Aggregate : unsigned { kMin = 1, kMax = 2, kMean = 4, kMedian = 8, kLast = 16, kSum = 32 };

struct AggregateValue {
  const char* name;
  double value;
};

// The selected aggregates of the samples, oldest sample first. All are 0 when there are none.
std::vector<AggregateValue> aggregate(std::span<const double> samples, unsigned selection);

}  // namespace kelo
