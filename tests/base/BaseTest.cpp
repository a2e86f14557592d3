/*
 * Checks byte packing, conversion of seconds, publishing to subscribers, deferred calls and random
 * draws. Listener serves both the channel test and the deferred-call test as a target whose
 * lifetime the test controls. The random tests share generator state that outlasts a test: the
 * fixed-seed one expects the very first output, so nothing may draw from that state before it, and
 * it leaves the generator reseeded.
 */
#include <gmock/gmock.h>
#include <sys/resource.h>

#include <array>
#include <cmath>
#include <set>

#include "base/ByteReader.h"
#include "base/ByteWriter.h"
#include "base/Channel.h"
#include "base/DeferredActions.h"
#include "base/Random.h"

namespace kelo {
namespace {

using testing::ElementsAre;

TEST(Bytes, AreBigEndianAndAReadPastTheEndFailsForGood) {
  ByteWriter writer;
  // u8 keeps the low byte of a wider value, so 0x101 is written as 1.
  writer.u8(0x101).u16(0x0203).u24(0x040506).u32(0xF708090A);
  EXPECT_THAT(to_bytes(writer), ElementsAre(1, 2, 3, 4, 5, 6, 0xF7, 8, 9, 10));

  ByteReader reader(writer);
  EXPECT_EQ(reader.u24(), 0x010203U);
  EXPECT_EQ(reader.u32(), 0x040506F7U);
  EXPECT_TRUE(reader.ok());
  // Seven of the ten bytes are read, so four more do not fit. The u8 after it would fit, but the
  // failure sticks and gives 0.
  EXPECT_EQ(reader.u32(), 0U);
  EXPECT_EQ(reader.u8(), 0);
  EXPECT_FALSE(reader.ok());
}

TEST(Time, FromSecondsTruncatesAndSaturates) {
  EXPECT_EQ(from_seconds(1.5), 1500ms);
  EXPECT_EQ(from_seconds(0.0000019), 1us);
  EXPECT_EQ(from_seconds(NAN), 0us);
  EXPECT_EQ(from_seconds(1e300), Microseconds::max());
  EXPECT_EQ(from_seconds(-INFINITY), Microseconds::min());
}

struct Listener final : Channel<int>::Subscriber {
  explicit Listener(std::function<void(int)> action) : on_value(std::move(action)) {}
  void notify(int value) override { on_value(value); }
  std::function<void(int)> on_value;
};

TEST(Channel, CallsEachLivingSubscriberOnceInOrderAndMayBeReentered) {
  Channel<int> channel;
  std::vector<int> heard;
  auto first = std::make_shared<Listener>([&](int value) { heard.push_back(value); });
  const auto second = std::make_shared<Listener>([&](int value) {
    heard.push_back(-value);
    if (value == 2) channel.publish(3);
  });
  channel.subscribe(first);
  channel.subscribe(second);
  channel.subscribe(first);
  channel.publish(1);
  // The channel must not own its subscribers: 2 now reaches second alone, giving -2, and its
  // nested publish gives -3.
  first.reset();
  channel.publish(2);
  EXPECT_THAT(heard, ElementsAre(1, -1, -2, -3));
}

TEST(DeferredActions, RunOnceInOrderAndKeepTheirTargetAlive) {
  std::vector<int> heard;
  DeferredActions actions;
  for (int value : {1, 2}) {
    // No variable holds this Listener, so it lives until the call only if the action owns it.
    actions.add(&Listener::notify, std::make_shared<Listener>([&](int v) { heard.push_back(v); }),
                value);
  }
  invoke_all(actions);
  invoke_all(actions);
  EXPECT_THAT(heard, ElementsAre(1, 2));
}

TEST(Random, StartsFromAFixedSeedUntilReseeded) {
  const auto draw = [] { return random_uniform(0U, UINT32_MAX); };
  // Equal bounds must consume no output, or the next draw would be the second one.
  EXPECT_EQ(random_uniform(7U, 7U), 7U);
  EXPECT_EQ(draw(), 3499211612U);  // The first output of MT19937 from 5489.

  std::set<std::pair<uint32_t, uint32_t>> openings;
  for (int i = 0; i < 3; ++i) {
    seed_rng_from_system();
    openings.emplace(draw(), draw());
  }
  EXPECT_EQ(openings.size(), 3U);
}

// A descriptor, even a short-lived one, could pass to a child process that starts meanwhile.
TEST(Random, DrawsFromTheSystemWithoutADescriptor) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // A soft limit of zero makes opening a descriptor fail; keeping the hard limit lets the old soft
  // one be restored.
  const rlimit none{0, limit.rlim_max};
  setrlimit(RLIMIT_NOFILE, &none);
  std::array<uint8_t, 32> secret{};
  const bool drawn = [&] {
    try {
      fill_from_system(secret);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }();
  setrlimit(RLIMIT_NOFILE, &limit);
  EXPECT_TRUE(drawn);
  EXPECT_NE(secret, decltype(secret){});
}

TEST(Random, IncludesBothBoundsInEitherOrderAndShufflesIntoEveryOrder) {
  std::set<Microseconds> times;
  std::set<std::chrono::milliseconds> whole_milliseconds;
  std::set<std::vector<int>> orders;
  // After 200 rounds, the chance that one of the six orders is still unseen is about 1 in 10^15.
  for (int i = 0; i < 200; ++i) {
    times.insert(random_uniform(3us, 1us));
    whole_milliseconds.insert(random_uniform(3ms, 1ms));
    orders.insert(random_sample(std::set{1, 2, 3}, 5));
  }
  EXPECT_THAT(times, ElementsAre(1us, 2us, 3us));
  EXPECT_THAT(whole_milliseconds, ElementsAre(1ms, 2ms, 3ms));
  EXPECT_EQ(orders.size(), 6U);
}

}  // namespace
}  // namespace kelo
