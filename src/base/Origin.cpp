#include "base/Origin.h"

#include <pthread.h>

#include <atomic>

namespace kelo {
namespace {

// The forks that led to this process; only the one thread of a new child counts it.
std::atomic<unsigned> g_forks{0};

const int g_counting =
    pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });

}  // namespace

Origin::Origin() : forks_(g_forks.load(std::memory_order_relaxed)) {}

bool Origin::is_inherited() const { return forks_ != g_forks.load(std::memory_order_relaxed); }

}  // namespace kelo
