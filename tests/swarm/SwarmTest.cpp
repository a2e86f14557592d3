// Whole swarms of real peers on a virtual network: links of 10 to 40 ms, a different clock on every
// host, viewers that join over ten seconds, and a stream of 1.1 Mbit/s.

#include <gtest/gtest.h>

#include "support/Broadcast.h"
#include "support/Helpers.h"
#include "support/Loopback.h"
#include "support/PeerRig.h"
#include "support/Tracker.h"

namespace kelo {
namespace {

constexpr Microseconds kFrameTime = 33333us;
constexpr Microseconds kJoinWindow = 10s;

// Frames are numbered across all runs of the broadcast, and each is made from its number.
Bytes frame(uint32_t number) {
  Bytes bytes = to_bytes(ByteWriter().u32(number));
  bytes.resize(number % 60 == 0 ? 30000 : 4200, static_cast<uint8_t>(number));
  return bytes;
}

// The worst of the viewers' figures.
struct Outcome {
  double played = 1;  // Of the frames after its first.
  Microseconds start{};
  Microseconds latency{};  // The median.
};

class Swarm {
 public:
  explicit Swarm(uint32_t seed) : network(seed) {
    network.min_latency = 10ms;
    network.max_latency = 40ms;
  }

  VirtualPeer& start_source(Microseconds clock = 3h) {
    VirtualPeer& source = sources_.emplace_back(network, tracker_endpoint_, clock);
    source.peer->initialize_as_source(test_key());
    _feed(source);
    return source;
  }

  void add_viewers(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      network.after(network.random_between(0us, kJoinWindow), [this] { _add_viewer(); });
    }
  }

  void disconnect_viewers(size_t count) {
    for (size_t i = 0; i < count; ++i) viewers_[i].member.host->online = false;
  }

  // Ends the stream, lets it drain, and judges the frames of the newest run.
  Outcome finish() {
    feeding_ = false;
    network.run_for(8s);
    Outcome worst;
    for (const Viewer& viewer : viewers_) {
      if (viewer.member.host->online) _judge(viewer, worst);
    }
    std::cout << "played " << 100 * worst.played << "%, first frame " << to_seconds(worst.start)
              << " s, latency " << to_seconds(worst.latency) << " s\n";
    return worst;
  }

  // Runs for that long, and gives the source's upload meanwhile in stream rates.
  double measure_upload(Microseconds duration) {
    size_t& bytes_sent = sources_.back().host->bytes_sent;
    bytes_sent = bytes_fed_ = 0;
    network.run_for(duration);
    const double upload = static_cast<double>(bytes_sent) / static_cast<double>(bytes_fed_);
    std::cout << "source upload " << upload << ", ";
    return upload;
  }

  VirtualPeer& viewer(size_t index) { return viewers_.at(index).member; }
  size_t viewer_count() const { return viewers_.size(); }

  VirtualNetwork network;

 private:
  struct Sent {
    const VirtualPeer* source;
    Microseconds time;
  };
  struct Played {
    uint32_t number;
    Microseconds time;
  };
  struct Viewer {
    Viewer(VirtualNetwork& network, const Endpoint& tracker)
        : member(network, tracker, network.random_between(1s, 100h)), joined(network.now()) {}

    VirtualPeer member;
    Microseconds joined;
    std::vector<Played> played;
  };

  void _feed(VirtualPeer& source) {
    if (!feeding_) return;
    const Bytes bytes = frame(sent_.size());
    source.peer->add_stream_message(bytes);
    sent_.push_back({&source, network.now()});
    bytes_fed_ += bytes.size();
    network.after(kFrameTime, [this, &source] { _feed(source); });
  }

  void _add_viewer() {
    Viewer& viewer = viewers_.emplace_back(network, tracker_endpoint_);
    viewer.member.reports->on_message = [this, &viewer](ByteSpan message) {
      const uint32_t number = ByteReader(message).u32();
      ASSERT_LT(number, sent_.size());
      ASSERT_TRUE(std::ranges::equal(message, frame(number)));
      viewer.played.push_back({number, network.now()});
    };
    viewer.member.peer->initialize_as_viewer(test_key().verify_key());
  }

  void _judge(const Viewer& viewer, Outcome& worst) const {
    EXPECT_EQ(viewer.member.reports->left, 0);
    const auto is_newest = [&](const Sent& sent) { return sent.source == &sources_.back(); };
    const auto first = std::ranges::find_if(
        viewer.played, [&](const Played& played) { return is_newest(sent_[played.number]); });
    ASSERT_NE(first, viewer.played.end());

    std::vector<Microseconds> latencies;
    for (auto played = first; played != viewer.played.end(); ++played) {
      ASSERT_TRUE(is_newest(sent_[played->number]));
      ASSERT_TRUE(played == first || played->number > std::prev(played)->number);
      latencies.push_back(played->time - sent_[played->number].time);
    }
    std::ranges::sort(latencies);
    const auto due = std::count_if(sent_.begin() + first->number, sent_.end(), is_newest);
    const Microseconds run_start = std::ranges::find_if(sent_, is_newest)->time;
    worst.played = std::min(worst.played, 1.0 * latencies.size() / due);
    worst.start = std::max(worst.start, first->time - std::max(viewer.joined, run_start));
    worst.latency = std::max(worst.latency, latencies[latencies.size() / 2]);
  }

  const std::shared_ptr<VirtualHost> tracker_host_ = network.add_host();
  const Endpoint tracker_endpoint_{tracker_host_->local_address(), Tracker::kPort};
  Tracker tracker_{tracker_host_};
  std::deque<VirtualPeer> sources_;
  std::deque<Viewer> viewers_;
  std::vector<Sent> sent_;
  size_t bytes_fed_ = 0;
  bool feeding_ = true;
};

struct SwarmTest : testing::TestWithParam<uint32_t> {
  Outcome watch(size_t viewers, Microseconds source_clock = 3h) {
    swarm.start_source(source_clock);
    swarm.add_viewers(viewers);
    swarm.network.run_for(16s);
    upload = swarm.measure_upload(24s);
    return swarm.finish();
  }

  static void expect(const Outcome& outcome, double played, Microseconds start,
                     Microseconds latency) {
    EXPECT_GE(outcome.played, played);
    EXPECT_LE(outcome.start, start);
    EXPECT_LE(outcome.latency, latency);
  }

  VirtualPeer& run_in(size_t viewers) {
    VirtualPeer& source = swarm.start_source();
    swarm.add_viewers(viewers);
    swarm.network.run_for(20s);
    return source;
  }

  Outcome restart() {
    swarm.start_source(2min);
    swarm.network.run_for(20s);
    return swarm.finish();
  }

  Swarm swarm{GetParam()};
  double upload = 0;
};

TEST_P(SwarmTest, OneViewer) {
  expect(watch(1), 1, 4s, 2s);
  EXPECT_LE(upload, 1.3);
}

TEST_P(SwarmTest, TwelveViewers) {
  expect(watch(12), 1, 4s, 2s);
  EXPECT_LE(upload, 13);
}

TEST_P(SwarmTest, FiftyViewers) {
  expect(watch(50), 0.99, 4s, 2s);
  EXPECT_LE(upload, 25);
}

TEST_P(SwarmTest, FivePercentLoss) {
  swarm.network.loss = 0.05;
  expect(watch(12), 0.98, 12s, 3s);
}

TEST_P(SwarmTest, AThirdOfTheViewersVanish) {
  run_in(12);
  swarm.disconnect_viewers(4);
  swarm.network.run_for(20s);
  expect(swarm.finish(), 0.95, 4s, 4s);
}

TEST_P(SwarmTest, TheSourceIsRestartedOnAMachineWithAnEarlierClock) {
  run_in(12).host->online = false;
  expect(restart(), 0.99, 6s, 3s);
}

TEST_P(SwarmTest, ASecondSourceDisplacesTheFirst) {
  const VirtualPeer& first = run_in(12);
  expect(restart(), 0.99, 6s, 3s);
  EXPECT_EQ(first.reports->left, 1);
}

TEST_P(SwarmTest, TheSourcesClockCrossesTheUnwrapWindowWhileViewersStart) {
  expect(watch(12, Microseconds(int64_t{1} << 30) - 5s), 1, 4s, 2s);
}

TEST_P(SwarmTest, TheSourcesClockWrapsDuringPlay) {
  expect(watch(12, Microseconds(int64_t{1} << 32) - 25s), 1, 4s, 2s);
}

// A forger that hears everything races each packet of the source with two of its own.
TEST_P(SwarmTest, ForgedAndForeignPacketsAreNeverPlayed) {
  const BatchSign::SignKey foreign_key(counting_bytes<32>(1));
  const auto forger = swarm.network.add_host();
  forger->open_port(1, nullptr, nullptr, {});
  swarm.start_source().host->on_send = [&](ByteSpan datagram, const Endpoint& to) {
    if (MessageCode{datagram.front()} != MessageCode::kPayload) return;
    Bytes forged = to_bytes(datagram);
    forged.back() ^= 1;
    forger->send(forged, 1, to);
    forged.resize(MessagePayload::size(0));
    append(forged, sign({record_payload(0us, "fake")}, UINT32_MAX, 30, foreign_key).front());
    forger->send(forged, 1, to);
  };
  swarm.add_viewers(2);
  swarm.network.run_for(20s);
  expect(swarm.finish(), 1, 4s, 2s);
}

// A stranger that answers pings that nobody sent, from many ports and for members that do not
// exist, would fill every search with candidates, among whom its few proposals go.
TEST_P(SwarmTest, AStrangersUnaskedPongsHoldUpNoViewer) {
  swarm.start_source();
  const auto stranger = swarm.network.add_host();
  constexpr uint16_t kPorts = 12;
  for (uint16_t port = 1; port <= kPorts; ++port) stranger->open_port(port, nullptr, nullptr, {});
  uint16_t named = 0;
  const auto pong = [&](int club) {
    return ByteWriter()
        .u8(static_cast<uint8_t>(MessageCode::kPong))
        .u32(kProtocolVersion)
        .u8(club)
        .u8(0)
        .bytes(EncodedEndpoint(endpoint("198.51.100.1", ++named)))
        .u32(0)
        .bytes(Bytes(3 + sizeof(Cookie)));
  };
  std::function<void()> answer_everyone = [&] {
    for (size_t viewer = 0; viewer < swarm.viewer_count(); ++viewer) {
      for (uint16_t port = 1; port <= kPorts; ++port) {
        for (int club = 0; club < kClubCount; ++club) {
          stranger->send(pong(club), port, swarm.viewer(viewer).endpoint);
        }
      }
    }
    swarm.network.after(200ms, answer_everyone);
  };
  answer_everyone();
  swarm.add_viewers(12);
  swarm.network.run_for(30s);
  const Outcome outcome = swarm.finish();
  EXPECT_GE(outcome.played, 0.99);
  EXPECT_LE(outcome.start, 8s);
}

// Sends each kind of request 100 times a second for 10 s from a victim's address, and compares
// what reaches the victim with what was forged, both as whole IP datagrams.
class Forger {
 public:
  static constexpr size_t kIpAndUdpHeaders = 28;
  static constexpr Microseconds kGap = 10ms;  // 100 a second,
  static constexpr int kCount = 1000;         // for 10 s.
  using Forge = std::function<void(Dispatcher&, const Endpoint& to, const Endpoint& victim)>;

  explicit Forger(VirtualNetwork& network) : network_(network) {
    encoder_->open(VirtualPeer::kPort, VirtualPeer::kPort, /*forward=*/false, nullptr);
    host_->online = false;
    host_->on_send = [this](ByteSpan data, const Endpoint& /*to*/) { sent_ = to_bytes(data); };
  }

  // Received bytes to forged bytes.
  double flood(const Endpoint& target, const Forge& forge, Microseconds gap = kGap,
               int count = kCount) {
    const auto victim_host = network_.add_host();
    const Endpoint victim(victim_host->local_address(), VirtualPeer::kPort);
    size_t received = 0;
    victim_host->open_port(victim.port(),
                           [&](ByteSpan data, const Endpoint&, uint16_t) {
                             received += data.size() + kIpAndUdpHeaders;
                           },
                           nullptr, {});
    size_t forged = 0;
    for (int i = 0; i < count; ++i) {
      forge(*encoder_, target, victim);
      network_.forge(sent_, victim, target);
      forged += sent_.size() + kIpAndUdpHeaders;
      network_.run_for(gap);
    }
    network_.run_for(2s);  // Whatever it drew, up to the end of any connection it proposed.
    victim_host->close_port(victim.port());
    return static_cast<double>(received) / static_cast<double>(forged);
  }

 private:
  VirtualNetwork& network_;
  const std::shared_ptr<VirtualHost> host_ = network_.add_host();
  const std::shared_ptr<Dispatcher> encoder_ = std::make_shared<Dispatcher>(host_);
  Bytes sent_;
};

// No request draws more towards a forged sender than was forged, and the broadcast goes on.
TEST_P(SwarmTest, AForgedSenderDrawsLessThanItSends) {
  VirtualPeer& source = run_in(12);
  const SwarmTag tag = source.peer->swarm_id().first<sizeof(SwarmTag)>();
  std::vector<Endpoint> members{source.endpoint};
  for (size_t i = 0; i < 12; ++i) members.push_back(swarm.viewer(i).endpoint);
  int round = 0;
  const auto club = [&] { return round++ % kClubCount; };  // Every club in turn.
  using D = Dispatcher;
  const std::vector<std::pair<std::string, Forger::Forge>> kinds{
      {"ping", [&](D& d, const Endpoint& to, const Endpoint&) { d.send_ping(to, club()); }},
      {"relay",
       [&](D& d, const Endpoint& to, const Endpoint& victim) { d.send_relay(to, club(), victim); }},
      {"request_peers",
       [&](D& d, const Endpoint& to, const Endpoint&) { d.send_request_peers(to, club(), tag); }},
      {"request_all_peers",
       [&](D& d, const Endpoint& to, const Endpoint&) { d.send_request_all_peers(to, tag); }},
      {"request_relays", [&](D& d, const Endpoint& to,
                             const Endpoint&) { d.send_request_relays(to, club(), members); }},
      {"prove it", [&](D& d, const Endpoint& to, const Endpoint&) { d.send_prove_it(to, 0, 1); }},
      {"pong",
       [&](D& d, const Endpoint& to, const Endpoint& victim) {
         d.send_pong(to, club(), false, victim, 0us, Cookie{});
       }},
  };
  Forger forger(swarm.network);
  for (const auto& [name, target] :
       {std::pair{"viewer", swarm.viewer(0).endpoint}, std::pair{"source", source.endpoint}}) {
    for (const auto& [kind, forge] : kinds) {
      const double ratio = forger.flood(target, forge);
      std::cout << kind << " at the " << name << ": " << ratio << "\n";
      EXPECT_LT(ratio, 1) << kind << " at the " << name;
    }
  }
  expect(swarm.finish(), 1, 4s, 2s);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SwarmTest, testing::Range(1U, 3U));

// A pong makes a searching viewer propose a download to whoever it came from, so a few forged from
// a victim, each for another club, would draw to the victim whatever the viewer sends on those.
TEST_P(SwarmTest, AFewForgedPongsDrawLessThanTheySend) {
  run_in(2);
  Forger forger(swarm.network);
  int round = 0;
  const auto pong = [&](Dispatcher& d, const Endpoint& to, const Endpoint& victim) {
    d.send_pong(to, round++ % kClubCount, false, victim, 0us, Cookie{});
  };
  for (const int per_second : {1, 2, 10}) {
    const double ratio = forger.flood(swarm.viewer(0).endpoint, pong, Microseconds(1s) / per_second,
                                      10 * per_second);
    std::cout << "pongs at " << per_second << " a second: " << ratio << "\n";
    EXPECT_LT(ratio, 1) << per_second << " a second";
  }
  expect(swarm.finish(), 1, 4s, 2s);
}

}  // namespace
}  // namespace kelo
