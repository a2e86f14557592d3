#include "swarm/Pacer.h"

#include <gmock/gmock.h>

#include <map>

#include "support/VirtualNetwork.h"

namespace kelo {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Numbers = std::vector<uint32_t>;

constexpr uint32_t kEpoch = 7;
constexpr uint32_t kId = 1;

struct PacerTest : testing::Test {
  struct Sends final : PacerDelegate {
    void send_payload(const Endpoint& /*to*/, uint32_t id, uint32_t /*sequence*/, ByteSpan packet,
                      Microseconds send_time) override {
      times.push_back(send_time);
      connections.push_back(id);
      numbers.push_back(ByteReader(packet).u32());
      if (on_send) on_send();
    }
    void send_keep_up(const Endpoint& /*to*/, uint32_t /*id*/, uint32_t sequence,
                      int /*club*/) override {
      keep_ups.push_back(sequence);
    }
    Numbers connections, numbers, keep_ups;
    std::vector<Microseconds> times;
    std::function<void()> on_send;
  };

  // A thread that spends `cost` on each send: its clock moves on meanwhile, and the job that fell
  // due first runs when it is free.
  struct Busy final : Scheduler {
    explicit Busy(VirtualNetwork& world) : network(world) {}
    Microseconds time() const override { return std::max(network.now(), free_at); }
    void schedule(Job job, Microseconds delay) override {
      jobs.emplace(time() + delay, std::move(job));
      wake();
    }
    void on_send() { free_at = time() + cost; }
    void wake() {
      if (jobs.empty()) return;
      network.after(std::max(jobs.begin()->first, free_at) - network.now(), [this] {
        if (jobs.empty() || std::max(jobs.begin()->first, free_at) > network.now()) return;
        jobs.extract(jobs.begin()).mapped()();
        wake();
      });
    }
    VirtualNetwork& network;
    Microseconds cost{};
    Microseconds free_at{};
    std::multimap<Microseconds, Job> jobs;
  };

  PacerTest() { pacer->reset(kEpoch); }
  ~PacerTest() override { pacer->stop(); }

  void store(const Numbers& numbers, double rate = 6000) {
    for (uint32_t number : numbers)
      pacer->on_payload(kEpoch, number, rate, ByteWriter().u32(number));
  }
  void store_club_zero(uint32_t count, double rate) {
    for (uint32_t i = 1; i <= count; ++i) store({6 * i}, rate);
  }
  void add(SequenceSet packets, uint32_t epoch = kEpoch, uint32_t id = kId, bool in_club = false) {
    pacer->add_destination({}, id, in_club, {epoch, std::move(packets)});
  }
  // Forty downloaders of club zero, and for that long two packets of it each millisecond, of a
  // stream of 12,000 packets a second: they need 80 sends a millisecond, 100 with the catch-up.
  void add_forty(Pacer& to) {
    for (uint32_t id = 1; id <= 40; ++id) to.add_destination({}, id, false, {kEpoch, {6, {}}});
  }
  void feed_until(Pacer& to, Microseconds end) {
    for (int i = 0; i < 2; ++i) {
      const uint32_t number = 6 * ++fed;
      to.on_payload(kEpoch, number, 12'000, ByteWriter().u32(number));
    }
    if (network.now() + 1ms < end) network.after(1ms, [this, &to, end] { feed_until(to, end); });
  }
  Numbers sent_within(Microseconds time = 50ms) {
    network.run_for(time);
    return std::exchange(sends->numbers, {});
  }

  VirtualNetwork network;
  uint32_t fed = 0;
  const std::shared_ptr<Sends> sends = std::make_shared<Sends>();
  const std::shared_ptr<Pacer> pacer = std::make_shared<Pacer>(sends, network.add_host(), 5s);
};

TEST_F(PacerTest, ANewDownloaderGetsWhatItAsksForAndThenWhatComes) {
  const struct {
    uint32_t epoch;
    SequenceSet request;
    Numbers expected;
  } cases[] = {
      {kEpoch, {12, {18, 36}}, {12, 24, 30}},
      {kEpoch, {0, {}}, {30, 36}},
      {kEpoch - 1, {12, {30}}, {30, 36}},
      {kEpoch + 1, {12, {}}, {}},
  };
  for (const auto& [epoch, request, expected] : cases) {
    pacer->reset(kEpoch);
    store({6, 12, 18, 24});
    add(request, epoch);
    store({30, 30, 31, 36});
    EXPECT_EQ(sent_within(), expected);
    pacer->remove_destination(0, kId);
  }
  EXPECT_EQ(pacer->upload_count(), 0U);
}

TEST_F(PacerTest, ResendsOnlyWhatALaterDatagramShowsToBeLost) {
  add({6, {}});
  store({6, 12, 18, 24});
  ASSERT_THAT(sent_within(), ElementsAre(6, 12, 18, 24));
  pacer->on_ack(kId, 3, {kEpoch, {12, {18}}});
  EXPECT_THAT(sent_within(), ElementsAre(12));

  // The keep-up takes sequence number 6, and its ack shows that the last two were lost.
  network.run_for(100ms);
  pacer->send_keep_ups(100ms);
  network.run_for(1us);
  pacer->send_keep_ups(100ms);
  pacer->send_keep_ups(100ms);
  EXPECT_THAT(sends->keep_ups, ElementsAre(6));
  pacer->on_ack(kId, 6, {kEpoch, {12, {}}});
  EXPECT_THAT(sent_within(), ElementsAre(12, 24));
}

TEST_F(PacerTest, SendsAQuarterFasterThanTheStreamAndSavesNothingUp) {
  add({6, {}});
  store({6}, 60);
  ASSERT_THAT(sent_within(3s), ElementsAre(6));
  store_club_zero(6, 60);
  EXPECT_EQ(pacer->queue_delay(), 400ms);
  store_club_zero(100, 60);
  EXPECT_EQ(sent_within(1s).size(), 13U);
  EXPECT_EQ(pacer->bytes_written(), 14U * 4);
}

TEST_F(PacerTest, ALateRunStampsItsFirstPacketWithTheTimeItWasDue) {
  struct Sluggish final : Scheduler {
    explicit Sluggish(VirtualNetwork& world) : network(world) {}
    Microseconds time() const override { return network.now(); }
    void schedule(Job job, Microseconds delay) override { network.after(delay + 30ms, job); }
    VirtualNetwork& network;
  };
  const auto late = std::make_shared<Pacer>(sends, std::make_shared<Sluggish>(network), 5s);
  late->add_destination({}, kId, false, {});
  for (uint32_t number : {6, 12}) late->on_payload(0, number, 6000, ByteWriter().u32(number));
  network.run_for(80ms);
  EXPECT_THAT(sends->times, ElementsAre(50ms, 80ms));
}

// A downloader on this host may be read by the thread that runs the jobs, and only between them.
TEST_F(PacerTest, ARunSendsInSlicesWithOtherJobsBetweenThem) {
  add({6, {}});
  store_club_zero(100, 60'000);
  std::vector<size_t> seen;
  std::function<void()> reader = [&] {
    seen.push_back(sends->numbers.size());
    if (seen.back() < 100) network.after(1ms, reader);
  };
  network.after(50ms, reader);
  network.run_for(55ms);
  EXPECT_THAT(seen, ElementsAre(32, 64, 96, 100));
  Numbers in_order;
  for (uint32_t i = 1; i <= 100; ++i) in_order.push_back(6 * i);
  EXPECT_EQ(sends->numbers, in_order);
}

// More than a slice a millisecond: the slices of a busy run come closer, and each run keeps its
// period, so what waits stays within about a run's worth.
TEST_F(PacerTest, KeepsUpWithAnyNumberOfDownloaders) {
  add_forty(*pacer);
  feed_until(*pacer, 1s);
  Microseconds longest{};
  for (int i = 0; i < 50; ++i) {
    network.run_for(23ms);
    longest = std::max(longest, pacer->queue_delay());
  }
  EXPECT_EQ(sends->numbers.size(), 40U * fed);
  EXPECT_LE(longest, 100ms);
}

// Sends take 25 us each, so the thread serves 40 a millisecond of the 100 that the pacer may send.
// What it could not send is carried over, so once free it catches up within a run or two, and no
// further: once nothing waits, it is back to what the stream needs.
TEST_F(PacerTest, OnAThreadThatCannotKeepUpSendsWhatItCanAndCatchesUpOnceFree) {
  const auto thread = std::make_shared<Busy>(network);
  thread->cost = 25us;
  sends->on_send = [&] { thread->on_send(); };
  const auto busy = std::make_shared<Pacer>(sends, thread, 5s);
  busy->reset(kEpoch);
  add_forty(*busy);
  feed_until(*busy, 3s);
  network.run_for(500ms);
  const size_t before = sends->numbers.size();
  network.run_for(1500ms);
  EXPECT_GE(sends->numbers.size() - before, 1500U * 40 * 9 / 10);
  EXPECT_GT(busy->queue_delay(), 500ms);

  thread->cost = 0us;
  network.run_for(150ms);
  Microseconds longest{};
  for (int i = 0; i < 30; ++i) {
    network.run_for(23ms);
    longest = std::max(longest, busy->queue_delay());
  }
  EXPECT_LE(longest, 100ms);
  network.run_for(300ms);
  EXPECT_EQ(sends->numbers.size(), 40U * fed);
  busy->stop();
}

TEST_F(PacerTest, ServesClubMembersInTurnAndNineTimesForEachOutsider) {
  add({6, {}}, kEpoch, 1, true);
  add({6, {}}, kEpoch, 2, true);
  add({6, {}}, kEpoch, 3, false);
  store_club_zero(20, 6000);
  sent_within(55ms);  // A run of two slices.
  ASSERT_EQ(sends->connections.size(), 60U);
  for (size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(sends->connections[i] == 3, i % 10 == 9) << i;
    EXPECT_NE(sends->connections[i], sends->connections[i + 1]) << i;
  }
}

TEST_F(PacerTest, PacketsExpireWithAllBelowThemAndANewEpochForgetsEverything) {
  EXPECT_EQ(pacer->club_request(2).packets, SequenceSet(2, {}));
  store({13});
  network.run_for(2s);
  store({6, 18, 30});
  const auto on_the_wire = [&] {
    return decode_sequence_set(encode_sequence_set(pacer->club_request(0).packets));
  };
  network.run_for(3s);
  EXPECT_EQ(on_the_wire(), SequenceSet(12, {18, 30}));
  network.run_for(1s);
  store({12});
  EXPECT_EQ(on_the_wire(), SequenceSet(24, {30}));
  add({6, {}});
  EXPECT_THAT(sent_within(), ElementsAre(18, 30));

  store({36});
  EXPECT_FALSE(pacer->advance_position(kEpoch));
  EXPECT_TRUE(pacer->advance_position(kEpoch + 1));
  store({42});
  EXPECT_THAT(sent_within(), IsEmpty());
  pacer->on_payload(kEpoch + 1, 6, 6000, ByteWriter().u32(6));
  EXPECT_THAT(sent_within(), ElementsAre(6));
}

TEST_F(PacerTest, HeldNumbersFarAboveTheNextAreNotKept) {
  constexpr uint32_t kFar = 6 * (kMaxSequenceSetBits + 10);
  add({6, {}});
  pacer->on_ack(kId, 0, {kEpoch, {kFar - 6, {kFar}}});
  pacer->on_ack(kId, 0, {kEpoch, {6, {12}}});
  store({12, kFar});
  EXPECT_THAT(sent_within(), ElementsAre(kFar));
}

}  // namespace
}  // namespace kelo
