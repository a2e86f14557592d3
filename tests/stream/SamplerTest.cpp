#include <gmock/gmock.h>

#include "stream/Aggregates.h"
#include "stream/PeerSampler.h"
#include "support/PeerRig.h"
#include "support/Publications.h"

namespace kelo {
namespace {

using testing::ElementsAre;

std::string aggregates_of(const std::vector<double>& samples, unsigned selection = ~0U) {
  std::string text;
  for (const auto [name, value] : aggregate(samples, selection)) {
    text += safe_format("%s=%g ", name, value);
  }
  return text;
}

TEST(Aggregates, ComeInOrder) {
  EXPECT_EQ(aggregates_of({3, 1, 2}), "min=1 max=3 mean=2 median=2 last=2 sum=6 ");
  EXPECT_EQ(aggregates_of({4, 1, 3, 2}, kLast | kMedian), "median=2.5 last=2 ");
  EXPECT_EQ(aggregates_of({}), "min=0 max=0 mean=0 median=0 last=0 sum=0 ");
}

TEST(PeerSampler, OpensAndClosesWithZeroesForTheWholeCatalogue) {
  const PeerRig rig(PeerRig::kViewer);
  Publications published;
  PeerSampler(rig.subject.peer, Microseconds::max(), &published.stats, &published.events).stop();
  PeerSampler({}, 1ms, &published.stats, &published.events).stop();

  const std::vector<std::string> all = published.all();
  ASSERT_EQ(all.size(), 2 + 2 * kCatalogueValues);
  EXPECT_EQ(all.front(), "sampler_starting=1");
  EXPECT_EQ(all.back(), "sampler_exiting=1");
  EXPECT_TRUE(std::equal(all.begin() + 1, all.begin() + 1 + kCatalogueValues,
                         all.begin() + 1 + kCatalogueValues));

  std::string order;
  std::string previous;
  for (const std::string& entry : std::span(all).subspan(1, kCatalogueValues)) {
    const std::string name = entry.substr(0, entry.rfind('.'));
    if (name.starts_with("curr_msg_types") && name.find("prove it") == std::string::npos) continue;
    if (name != std::exchange(previous, name)) order += "\n" + name;
    order += " " + entry.substr(name.size() + 1, entry.find("=0") - name.size() - 1);
  }
  EXPECT_EQ(order, R"(
curr_time_in_swarm last
curr_down_speed min max mean
curr_up_speed min max mean
curr_play_delay max mean median last
curr_pacer_delay max mean median last
curr_pause_time max median sum
curr_smoother_resets sum
curr_smoother_skips sum
curr_cpu_time sum
curr_msg_types_sent.prove it.count last
curr_msg_types_sent.prove it.bytes last
curr_msg_types_recvd.prove it.count last
curr_msg_types_recvd.prove it.bytes last
curr_num_upload_peers last
curr_num_download_peers last
curr_vid_bitrate min max mean
total_skip_events last
total_smoother_resets last
total_pacer_written last
total_smoother_recvd last
nat_connectable last
swarm_size last
swarm_health last)");
}

TEST(PeerSampler, ReportsValuesEachSecondAndEventsWhenTheyChange) {
  PeerRig rig(PeerRig::kViewer);
  rig.join();
  rig.network.run_for(2500ms);
  rig.peer.play_message({}, 750ms);
  rig.peer.pacer()->on_payload(0, 30, 100, Bytes{1});
  Publications published;
  PeerSampler sampler(rig.subject.peer, -1s, &published.stats, &published.events);
  ASSERT_TRUE(published.wait_for("forced_leave_swarm=0"));
  EXPECT_TRUE(published.wait_for("curr_time_in_swarm.last=2.5"));
  EXPECT_TRUE(published.wait_for("curr_play_delay.median=0.75"));
  EXPECT_TRUE(published.wait_for("curr_vid_bitrate.mean=800"));
  rig.peer.session_aborted();
  ASSERT_TRUE(published.wait_for("forced_leave_swarm=1"));
  sampler.stop();

  std::vector<std::string> events = published.all();
  std::erase_if(events, [](const auto& text) { return text.find('.') != std::string::npos; });
  EXPECT_THAT(events, ElementsAre("sampler_starting=1", "welcomed_to_swarm=1", "left_swarm=0",
                                  "forced_leave_swarm=0", "left_swarm=1", "forced_leave_swarm=1",
                                  "sampler_exiting=1"));
}

}  // namespace
}  // namespace kelo
