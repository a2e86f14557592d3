#include "stream/Aggregates.h"

#include <algorithm>
#include <array>
#include <numeric>

namespace kelo {
namespace {

using Samples = std::span<const double>;

double sum(Samples samples) { return std::accumulate(samples.begin(), samples.end(), 0.0); }

double median(Samples samples) {
  std::vector<double> sorted(samples.begin(), samples.end());
  std::ranges::sort(sorted);
  return (sorted[(sorted.size() - 1) / 2] + sorted[sorted.size() / 2]) / 2;
}

struct Definition {
  Aggregate bit;
  const char* name;
  double (*compute)(Samples);
};

constexpr auto kDefinitions = std::to_array<Definition>({
    {kMin, "min", [](Samples samples) { return std::ranges::min(samples); }},
    {kMax, "max", [](Samples samples) { return std::ranges::max(samples); }},
    {kMean, "mean", [](Samples all) { return sum(all) / static_cast<double>(all.size()); }},
    {kMedian, "median", median},
    {kLast, "last", [](Samples samples) { return samples.back(); }},
    {kSum, "sum", sum},
});

}  // namespace

std::vector<AggregateValue> aggregate(Samples samples, unsigned selection) {
  std::vector<AggregateValue> values;
  for (const Definition& definition : kDefinitions) {
    if ((selection & definition.bit) == 0) continue;
    values.push_back({definition.name, samples.empty() ? 0 : definition.compute(samples)});
  }
  return values;
}

}  // namespace kelo
