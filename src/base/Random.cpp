/*
 * Draws numbers from one shared generator, and secret bytes straight from the system. The draws
 * take the mutex themselves, so a caller that holds it would deadlock. Until seed_rng_from_system
 * runs, every process draws the same sequence.
 */
#include "base/Random.h"

#include <array>
#include <random>

#include <boost/random/uniform_real_distribution.hpp>

namespace kelo {
namespace {

constexpr uint32_t kInitialSeed = 5489;

template <typename Integer>
Integer draw_between(Integer a, Integer b) {
  // Sorted because the distribution needs lo <= hi: bounds 9 and 3 draw from 3 to 9.
  const auto [lo, hi] = std::minmax(a, b);
  std::lock_guard lock(g_rngMutex);
  return boost::random::uniform_int_distribution<Integer>(lo, hi)(g_rng);
}

}  // namespace

boost::random::mt19937 g_rng(kInitialSeed);
std::mutex g_rngMutex;

void seed_rng_from_system() {
  std::array<uint8_t, 32> entropy{};
  // Gathered before the lock is taken, so no other draw waits for the system call.
  fill_from_system(entropy);
  std::seed_seq seed(entropy.begin(), entropy.end());
  std::lock_guard lock(g_rngMutex);
  g_rng.seed(seed);
}

void fill_from_system(std::span<uint8_t> bytes) {
  // Straight from the kernel: a descriptor could pass to a child process that starts meanwhile.
  std::random_device device("getentropy");
  // Each draw yields 32 bits, of which the low eight are kept.
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(device());
}

double random_uniform(double lo, double hi) {
  std::lock_guard lock(g_rngMutex);
  return boost::random::uniform_real_distribution<double>(lo, hi)(g_rng);
}

uint32_t random_uniform(uint32_t lo, uint32_t hi) { return draw_between(lo, hi); }

Microseconds random_uniform(Microseconds lo, Microseconds hi) {
  return Microseconds(draw_between(lo.count(), hi.count()));
}

std::chrono::milliseconds random_uniform(std::chrono::milliseconds lo,
                                         std::chrono::milliseconds hi) {
  return std::chrono::milliseconds(draw_between(lo.count(), hi.count()));
}

}  // namespace kelo
