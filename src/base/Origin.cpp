#include "base/Origin.h"

#include <pthread.h>

namespace kelo {
namespace {

const int g_counting =
    pthread_atfork(nullptr, nullptr, [] { g_forkCount.fetch_add(1, std::memory_order_relaxed); });

}  // namespace

// Out of line, so that every program that makes one counts the forks.
Origin::Origin() : forks_(g_forkCount.load(std::memory_order_relaxed)) {}

}  // namespace kelo
