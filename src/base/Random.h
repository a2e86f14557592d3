#pragma once

#include <algorithm>
#include <mutex>
#include <span>
#include <vector>

#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>

#include "base/Time.h"

namespace kelo {

// The generator behind every choice the engine makes. It starts from a fixed seed, so that a test
// repeats. Its mutex is a leaf lock.
extern boost::random::mt19937 g_rng;
extern std::mutex g_rngMutex;

// Gives this process a sequence of its own. Peers that share one draw the same connection ids and
// cut each other off.
void seed_rng_from_system();

// Bytes from the system's random source, fit for a secret.
void fill_from_system(std::span<uint8_t> bytes);

// From lo up to, but not including, hi. Requires lo < hi.
double random_uniform(double lo, double hi);

// Both bounds are included, and may come in either order.
uint32_t random_uniform(uint32_t lo, uint32_t hi);
Microseconds random_uniform(Microseconds lo, Microseconds hi);
std::chrono::milliseconds random_uniform(std::chrono::milliseconds lo,
                                         std::chrono::milliseconds hi);

template <typename T>
void shuffle(std::vector<T>& items) {
  std::lock_guard lock(g_rngMutex);
  for (size_t i = 1; i < items.size(); ++i) {
    std::swap(items[i], items[boost::random::uniform_int_distribution<size_t>(0, i)(g_rng)]);
  }
}

// Up to `count` of the items, each as likely as any other.
template <typename Container>
auto random_sample(const Container& items, size_t count) {
  std::vector<typename Container::value_type> sample(items.begin(), items.end());
  shuffle(sample);
  sample.resize(std::min(count, sample.size()));
  return sample;
}

// Requires a container that is not empty.
template <typename Container>
const auto& random_element(const Container& items) {
  return *std::next(items.begin(), random_uniform(0U, static_cast<uint32_t>(items.size() - 1)));
}

}  // namespace kelo
