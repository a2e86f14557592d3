#include "swarm/Smoother.h"

#include <gmock/gmock.h>

#include "logging/Log.h"
#include "support/Broadcast.h"
#include "support/Helpers.h"
#include "support/VirtualNetwork.h"
#include "swarm/SmoothingSession.h"

namespace kelo {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

struct Owner final : SmootherDelegate {
  void packets_skipped(const std::vector<uint32_t>& numbers) override { skipped = numbers; }
  void session_aborted() override { aborted = true; }
  void session_started() override { played += '|'; }
  void play_message(ByteSpan message, Microseconds play_delay) override {
    played += text_of(message);
    delay = play_delay;
  }
  Microseconds packet_time(WireTime time, Microseconds reference) override {
    return unwrap_sequence(time, reference);
  }

  std::string played;  // With a bar where a session starts.
  Microseconds delay{};
  std::vector<uint32_t> skipped;
  bool aborted = false;
};

// Packet 30 + i holds one message, the letter i, of time 80 ms times i.
struct Playout {
  static constexpr Microseconds kStep = 80ms;

  explicit Playout(Microseconds own_clock = 1h, Microseconds source_clock = 1h)
      : origin(source_clock),
        smoother(std::make_shared<Smoother>(0, owner, network.add_host(own_clock))) {}
  ~Playout() { smoother->stop(); }

  bool feed(uint32_t i, uint32_t epoch = 1) const {
    const std::string letter(1, static_cast<char>('a' + i % 26));
    return smoother->on_packet(epoch, 30 + i, record_payload(origin + i * kStep, letter));
  }
  void feed_at_once(uint32_t first, uint32_t end, uint32_t epoch = 1) const {
    for (uint32_t i = first; i < end; ++i) feed(i, epoch);
  }
  // Each at its own pace.
  void stream(uint32_t first, uint32_t end) {
    for (uint32_t i = first; i < end; ++i) {
      feed(i);
      network.run_for(kStep);
    }
  }
  std::string played_within(Microseconds time) {
    network.run_for(time);
    return std::exchange(owner->played, "");
  }

  VirtualNetwork network;
  const Microseconds origin;
  const std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  const std::shared_ptr<Smoother> smoother;
};

TEST(Smoother, BeginsOnSixPacketsThatSpanFourTenthsOfASecond) {
  g_debugLoggingEnabled = true;
  for (const auto& [count, span, begins] :
       {std::tuple{6U, 400000us, true}, {6U, 399999us, false}, {5U, 400000us, false}}) {
    const LogCapture lines;
    Playout playout;
    for (uint32_t i = 0; i < count; ++i) {
      playout.smoother->on_packet(1, 30 + i, record_payload(i + 1 == count ? span : 0us, "x"));
    }
    EXPECT_EQ(playout.played_within(1s), begins ? "|xxxxxx" : "") << count << " " << span.count();
    // Times are logged in microseconds, with the unit's name, and the line names its own file.
    const std::string through = safe_format(
        "can play through 35 (start time = 0 microseconds, end time = %u microseconds, "
        "duration = %u microseconds)",
        span.count(), span.count());
    EXPECT_EQ(lines.count(through), count == 6 ? 1U : 0U) << count << " " << span.count();
    for (const std::string& line : lines.lines()) {
      if (line.find(through) != std::string::npos) {
        EXPECT_THAT(line, HasSubstr(" DEBUG SmoothingSession:"));
      }
    }
  }
  g_debugLoggingEnabled = false;
}

TEST(Smoother, ReassemblesPacketsInAnyOrderAndReportsWhatItHolds) {
  Playout playout;
  Smoother& smoother = *playout.smoother;
  EXPECT_FALSE(smoother.on_packet(1, 40, Bytes{0}));
  EXPECT_FALSE(smoother.on_packet(1, 40, Bytes{0x80, 0, 1, 2, 3, 4, 5, 6}));
  smoother.on_packet(1, 29, continuation_payload("the end of a record that began too early"));
  EXPECT_EQ(smoother.club_request(2).packets, SequenceSet(2, {}));
  playout.feed_at_once(0, 6);

  EXPECT_TRUE(smoother.on_packet(1, 38, continuation_payload("3")));
  EXPECT_FALSE(smoother.on_packet(1, 38, continuation_payload("3")));
  EXPECT_FALSE(playout.feed(5));
  smoother.on_packet(1, 36, record_payload(playout.origin + 1s, "1", 2));
  EXPECT_EQ(smoother.club_request(2).packets, SequenceSet(38, {38}));
  EXPECT_EQ(smoother.club_request(0).packets.base, 42U);
  smoother.on_packet(1, 37, continuation_payload("2"));
  EXPECT_EQ(playout.played_within(999ms), "|abcdef");
  EXPECT_EQ(playout.played_within(1ms), "123");
}

TEST(Smoother, PlaysTheSameWhateverTheClocksRead) {
  constexpr Microseconds kQuarterWrap(int64_t{1} << 30);
  const std::pair<Microseconds, Microseconds> clocks[] = {
      {5min, 15min}, {15min, 5min}, {1s, kQuarterWrap - 200ms}, {300h, 4 * kQuarterWrap - 1s}};
  for (const auto& [own, source] : clocks) {
    Playout playout(own, source);
    playout.stream(0, 26);
    EXPECT_EQ(playout.played_within(0us), "|abcdefghijklmnopqrstuv");
    EXPECT_EQ(playout.owner->delay, 400ms);
    // A hole is waited for two seconds beyond the worst delay, and then skipped.
    playout.stream(27, 52);
    EXPECT_EQ(playout.played_within(319ms), "wxyz");
    EXPECT_EQ(playout.played_within(1ms), "b");
    EXPECT_THAT(playout.owner->skipped, IsEmpty());
  }
}

TEST(Smoother, ReportsWhatItSkipsAfterAnOutage) {
  Playout playout;
  playout.stream(0, 10);
  playout.played_within(3s);
  playout.feed(12);
  playout.feed_at_once(14, 20);
  EXPECT_THAT(playout.owner->skipped, ElementsAre(40, 41, 43));
  EXPECT_EQ(playout.played_within(4s), "opqrst");

  for (uint32_t i = 0; i < 6; ++i) {
    playout.smoother->on_packet(1, 4'000'000'000 + i, record_payload(1h + 8s + i * 80ms, "x"));
  }
  EXPECT_EQ(playout.owner->skipped.size(), SmoothingSession::kMaxReportedSkip);
}

TEST(Smoother, DeepensAfterAStallAndCatchesUpOnceItIsForgotten) {
  Playout playout;
  playout.stream(0, 10);
  playout.network.run_for(100 * Playout::kStep);
  playout.feed_at_once(10, 110);
  playout.stream(110, 250);
  EXPECT_EQ(playout.owner->delay, 8s);
  playout.stream(250, 1300);
  EXPECT_EQ(playout.owner->delay, 2s);
}

TEST(Smoother, GivesUpWhenNothingStartsStallsOrIsTooLate) {
  Playout silent;
  silent.smoother->club_request(0);
  silent.network.run_for(16s - 1us);
  EXPECT_FALSE(silent.owner->aborted);
  silent.network.run_for(1us);
  EXPECT_TRUE(silent.owner->aborted);

  Playout stalled;
  stalled.stream(0, 10);
  stalled.network.run_for(31s);
  EXPECT_FALSE(stalled.owner->aborted);
  stalled.network.run_for(1s);
  EXPECT_TRUE(stalled.owner->aborted);

  for (const Microseconds lateness : {25000000us, 25000001us}) {
    Playout late;
    late.stream(0, 10);
    late.network.run_for(lateness);
    late.feed(10);
    late.network.run_for(0us);
    EXPECT_EQ(late.owner->aborted, lateness > 25s);
  }
}

TEST(Smoother, AnOlderEpochPlaysUntilANewerOneStarts) {
  Playout playout;
  playout.feed_at_once(0, 10);
  EXPECT_TRUE(playout.feed(0, 2));
  EXPECT_TRUE(playout.feed(10, 1));
  EXPECT_EQ(playout.played_within(200ms), "|abc");
  playout.feed_at_once(1, 6, 2);
  EXPECT_EQ(playout.played_within(2s), "|abcdef");
  EXPECT_FALSE(playout.feed(11, 1));
  EXPECT_EQ(playout.smoother->club_request(0).epoch, 2U);

  // However many a source has begun, stopping does not overflow the stack.
  for (uint32_t epoch = 3; epoch < 100'000; ++epoch) playout.feed(0, epoch);
  playout.smoother->stop();
  EXPECT_FALSE(playout.feed(1, 200'000));
  EXPECT_EQ(playout.played_within(20s), "");
  EXPECT_FALSE(playout.owner->aborted);
}

}  // namespace
}  // namespace kelo
