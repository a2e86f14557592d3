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

// Frames are numbered across all runs of the broadcast, and each is made from its number. A scale
// of 18 makes a stream of 20 Mbit/s.
Bytes frame(uint32_t number, size_t scale) {
  Bytes bytes = to_bytes(ByteWriter().u32(number));
  bytes.resize(scale * (number % 60 == 0 ? 30000 : 4200), static_cast<uint8_t>(number));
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

  // On public addresses of their own, or behind the translator.
  void add_viewers(size_t count, VirtualTranslator* translator = nullptr) {
    for (size_t i = 0; i < count; ++i) {
      network.after(network.random_between(0us, kJoinWindow),
                    [this, translator] { _add_viewer(translator); });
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

  // From each viewer's join, or the run's start if later, to its first frame of the newest run;
  // the longest time there is for one that has played none.
  std::vector<Microseconds> start_ups() const {
    std::vector<Microseconds> times;
    for (const Viewer& viewer : viewers_) {
      const auto first = std::ranges::find_if(
          viewer.played, [&](const Played& played) { return _is_newest(sent_[played.number]); });
      times.push_back(first == viewer.played.end()
                          ? Microseconds::max()
                          : first->time - std::max(viewer.joined, _run_start()));
    }
    return times;
  }

  // What each viewer played of the frames sent from `before` to `after` an event.
  struct Disruption {
    bool playing = false;          // It played a frame in the time before the event.
    Microseconds longest_pause{};  // Between two frames played in that time.
    double lost = 0;               // Of the frames sent then.
  };
  std::vector<Disruption> around(Microseconds event, Microseconds before,
                                 Microseconds after) const {
    const Microseconds begin = event - before;
    const Microseconds end = event + after;
    const auto due = std::ranges::count_if(sent_, [&](const Sent& sent) {
      return _is_newest(sent) && sent.time >= begin && sent.time < end;
    });
    std::vector<Disruption> disruptions;
    for (const Viewer& viewer : viewers_) {
      Disruption& disruption = disruptions.emplace_back();
      Microseconds last = begin;
      size_t played = 0;
      for (const Played& frame : viewer.played) {
        const Sent& sent = sent_[frame.number];
        if (_is_newest(sent) && sent.time >= begin && sent.time < end) ++played;
        if (frame.time < begin || frame.time >= end) continue;
        disruption.playing |= frame.time < event;
        disruption.longest_pause = std::max(disruption.longest_pause, frame.time - last);
        last = frame.time;
      }
      disruption.longest_pause = std::max(disruption.longest_pause, end - last);
      disruption.lost = 1 - static_cast<double>(played) / static_cast<double>(due);
    }
    return disruptions;
  }

  VirtualNetwork network;
  size_t frame_scale = 1;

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
    Viewer(VirtualNetwork& network, const Endpoint& tracker, VirtualTranslator* translator)
        : member(translator ? network.add_host_behind(*translator, network.random_between(1s, 100h))
                            : network.add_host(network.random_between(1s, 100h)),
                 tracker),
          joined(network.now()) {}

    VirtualPeer member;
    Microseconds joined;
    std::vector<Played> played;
  };

  void _feed(VirtualPeer& source) {
    if (!feeding_) return;
    const Bytes bytes = frame(sent_.size(), frame_scale);
    source.peer->add_stream_message(bytes);
    sent_.push_back({&source, network.now()});
    bytes_fed_ += bytes.size();
    network.after(kFrameTime, [this, &source] { _feed(source); });
  }

  void _add_viewer(VirtualTranslator* translator) {
    Viewer& viewer = viewers_.emplace_back(network, tracker_endpoint_, translator);
    viewer.member.reports->on_message = [this, &viewer](ByteSpan message) {
      const uint32_t number = ByteReader(message).u32();
      ASSERT_LT(number, sent_.size());
      ASSERT_TRUE(std::ranges::equal(message, frame(number, frame_scale)));
      viewer.played.push_back({number, network.now()});
    };
    viewer.member.peer->initialize_as_viewer(test_key().verify_key());
  }

  bool _is_newest(const Sent& sent) const { return sent.source == &sources_.back(); }
  Microseconds _run_start() const {
    return std::ranges::find_if(sent_, [&](const Sent& sent) { return _is_newest(sent); })->time;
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

// Sixteen viewers of 20 Mbit/s take some 23 datagrams a millisecond from the source, which still
// sends each run within its period, so that they play as little behind as at 1 Mbit/s.
TEST_P(SwarmTest, SixteenViewersOfTwentyMegabits) {
#if defined(__SANITIZE_THREAD__)
  // Every job of the virtual network runs on this one thread, so the thread sanitizer has nothing
  // to find here, and its slowdown takes eighteen times the datagrams past the test's time limit.
  GTEST_SKIP() << "the thread sanitizer finds nothing on one thread, and takes too long here";
#endif
  swarm.frame_scale = 18;
  expect(watch(16), 1, 4s, 1s);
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

// Viewers behind one masquerading translator share its address at every peer, and cannot reach
// each other through it. They start as fast as viewers on addresses of their own, however many ask
// at once, and when the translator gives every one of them a new port mid-stream, each that was
// playing gets back in at once, although its partners cannot tell it from a stranger that claims to
// be it. A household's few all start; of a crowd, some may wait for a place at the source, the only
// member that they can reach, which takes three of each club's members. A translator whose old
// table still carries the odd datagram each way makes a viewer's partners hear it now from its old
// port, now from its new one, and they follow it all the same.
TEST_P(SwarmTest, ViewersBehindOneTranslatorStartTogetherAndComeBackAfterARemapping) {
  const struct {
    size_t viewers;
    bool all_start;
    double leak;  // Of the datagrams, that still pass through the old mappings.
  } crowds[] = {{16, true, 0}, {32, false, 0}, {16, true, 0.02}};
  for (const auto& [viewers, all_start, leak] : crowds) {
    SCOPED_TRACE(testing::Message() << viewers << " viewers, " << 100 * leak << "% through the old "
                                    << "mappings");
    Swarm crowd(GetParam());
    crowd.start_source();
    const auto translator = crowd.network.add_translator();
    crowd.add_viewers(viewers, translator.get());
    crowd.network.run_for(30s);
    std::vector<Microseconds> start_ups = crowd.start_ups();
    ASSERT_EQ(start_ups.size(), viewers);
    std::ranges::sort(start_ups);
    const Microseconds median = start_ups[viewers / 2 - 1] / 2 + start_ups[viewers / 2] / 2;
    const auto started = std::ranges::count_if(start_ups, [](auto t) { return t != t.max(); });
    std::cout << viewers << " viewers: start-up median " << to_seconds(median) << " s, " << started
              << " started, the last in " << to_seconds(start_ups[started - 1]) << " s\n";
    EXPECT_LE(median, 5s);
    if (all_start) {
      EXPECT_EQ(started, viewers);
    }

    const Microseconds remapped = crowd.network.now();
    translator->remap(leak);
    crowd.network.run_for(24s);
    // Where all must start, all are judged.
    for (const auto& disruption : crowd.around(remapped, 3s, 20s)) {
      if (!disruption.playing && !all_start) continue;
      std::cout << "after the remapping: pause " << to_seconds(disruption.longest_pause)
                << " s, lost " << 100 * disruption.lost << "%\n";
      EXPECT_LE(disruption.longest_pause, 3s);
      EXPECT_LE(disruption.lost, 0.02);
    }
  }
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

  // Forges from each source in turn, one every `gap`. Drawn bytes, counted as those that reach a
  // source (of the codes given, or all) and the relays that name one, to forged bytes.
  double spread(const Endpoint& target, const Forge& forge, const std::vector<Endpoint>& sources,
                Microseconds gap, int count, const std::set<MessageCode>& answers = {}) {
    std::set<Address> victims;
    for (const Endpoint& source : sources) victims.insert(source.address());
    size_t drawn = 0;
    bool forging = false;
    network_.on_carry = [&](ByteSpan data, const Endpoint& /*from*/, const Endpoint& to) {
      const MessageCode code{data.front()};
      const bool answer =
          victims.contains(to.address()) && (answers.empty() || answers.contains(code));
      ByteReader relayed(data.subspan(std::min<size_t>(2, data.size())));
      const bool relay = code == MessageCode::kRelay && data.size() >= MessageRelay::size() &&
                         victims.contains(read_endpoint(relayed).address());
      if (!forging && (answer || relay)) drawn += data.size() + kIpAndUdpHeaders;
    };
    size_t forged = 0;
    for (int i = 0; i < count; ++i) {
      const Endpoint& victim = sources[i % sources.size()];
      forge(*encoder_, target, victim);
      forging = true;
      network_.forge(sent_, victim, target);
      forging = false;
      forged += sent_.size() + kIpAndUdpHeaders;
      network_.run_for(gap);
    }
    network_.run_for(2s);
    network_.on_carry = nullptr;
    return static_cast<double>(drawn) / static_cast<double>(forged);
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

// Consecutive addresses from `first`, each at a peer's port.
std::vector<Endpoint> addresses(uint32_t first, size_t count) {
  std::vector<Endpoint> endpoints;
  for (uint32_t i = 0; i < count; ++i) {
    endpoints.emplace_back(boost::asio::ip::address_v4(first + i), VirtualPeer::kPort);
  }
  return endpoints;
}

// Each kind of request that a forger may send to a member of the swarm, named.
using ForgedKinds = std::vector<std::pair<std::string, Forger::Forge>>;

// The requests that a forger may send to the members of a swarm that has run a while.
class Forgeries {
 public:
  Forgeries(Swarm& swarm, VirtualPeer& source, size_t viewers)
      : swarm_(swarm), source_(source), tag_(source.peer->swarm_id().first<sizeof(SwarmTag)>()) {
    members_.push_back(source.endpoint);
    for (size_t i = 0; i < viewers; ++i) members_.push_back(swarm.viewer(i).endpoint);
  }

  // Every kind of request that a forger sends, each club in turn.
  ForgedKinds kinds() {
    using D = Dispatcher;
    const auto club = [this] { return round_++ % kClubCount; };
    return {
        {"ping", [=](D& d, const Endpoint& to, const Endpoint&) { d.send_ping(to, club()); }},
        {"relay", [=](D& d, const Endpoint& to,
                      const Endpoint& victim) { d.send_relay(to, club(), victim); }},
        {"request_peers", [=, this](D& d, const Endpoint& to,
                                    const Endpoint&) { d.send_request_peers(to, club(), tag_); }},
        {"request_all_peers",
         [this](D& d, const Endpoint& to, const Endpoint&) { d.send_request_all_peers(to, tag_); }},
        {"request_relays",
         [=, this](D& d, const Endpoint& to, const Endpoint&) {
           d.send_request_relays(to, club(), members_);
         }},
        {"prove it", [](D& d, const Endpoint& to, const Endpoint&) { d.send_prove_it(to, 0, 1); }},
        {"pong",
         [=](D& d, const Endpoint& to, const Endpoint& victim) {
           d.send_pong(to, club(), false, victim, 0us, Cookie{});
         }},
    };
  }

  // A packet of an earlier run of the broadcast, which anyone may have recorded.
  Forger::Forge old_packet() const {
    const uint32_t epoch = source_.peer->pacer()->position() - 1;
    const Bytes packet = sign({record_payload(0us, "an earlier run")}, epoch, 30).front();
    return [packet](Dispatcher& d, const Endpoint& to, const Endpoint&) {
      d.send_payload(to, 0us, 1, 1, packet);
    };
  }

  // An endpoint that the target uploads to, and the id of that connection.
  std::pair<Endpoint, uint32_t> partner_of(const Endpoint& target) {
    std::optional<std::pair<Endpoint, uint32_t>> found;
    swarm_.network.on_carry = [&](ByteSpan data, const Endpoint& from, const Endpoint& to) {
      if (found || from != target || MessageCode{data.front()} != MessageCode::kPayload) return;
      found.emplace(to, ByteReader(data.subspan(5)).u32());
    };
    for (Microseconds waited{}; !found && waited < 2s; waited += 10ms) swarm_.network.run_for(10ms);
    swarm_.network.on_carry = nullptr;
    return found.value();
  }

  // "prove it" that names that connection in each club in turn.
  Forger::Forge proof_request(uint32_t connection_id) {
    return [this, connection_id](Dispatcher& d, const Endpoint& to, const Endpoint&) {
      d.send_prove_it(to, round_++ % kClubCount, connection_id);
    };
  }

  std::vector<std::pair<std::string, Endpoint>> targets() const {
    return {{"viewer", swarm_.viewer(0).endpoint}, {"source", source_.endpoint}};
  }

 private:
  Swarm& swarm_;
  VirtualPeer& source_;
  const SwarmTag tag_;
  std::vector<Endpoint> members_;
  int round_ = 0;
};

// No request draws more towards a forged sender than was forged, and the broadcast goes on.
TEST_P(SwarmTest, AForgedSenderDrawsLessThanItSends) {
  Forgeries forgeries(swarm, run_in(12), 12);
  Forger forger(swarm.network);
  for (const auto& [name, target] : forgeries.targets()) {
    for (const auto& [kind, forge] : forgeries.kinds()) {
      const double ratio = forger.flood(target, forge);
      std::cout << kind << " at the " << name << ": " << ratio << "\n";
      EXPECT_LT(ratio, 1) << kind << " at the " << name;
    }
  }
  expect(swarm.finish(), 1, 4s, 2s);
}

// Addresses that have not shown they are there draw at most three times what they send, however
// many they are and however slowly each of them asks: counting what reaches them, the relays sent
// in their names and the pongs that those relays draw.
TEST_P(SwarmTest, ForgedAddressesAcrossANetworkDrawAtMostThreeTimesWhatTheySend) {
  Forgeries forgeries(swarm, run_in(12), 12);
  const struct {
    const char* name;
    std::vector<Endpoint> sources;
    Microseconds gap;
    int count;
  } floods[] = {
      {"1,000 a second from 5,000 addresses of a /16", addresses(0xCB000001, 5000), 1ms, 10000},
      {"one a second from each of 50 addresses", addresses(0xCB010001, 50), 20ms, 500},
  };
  Forger forger(swarm.network);
  ForgedKinds forged = forgeries.kinds();
  forged.emplace_back("payload of an earlier run", forgeries.old_packet());
  for (const auto& [flood, sources, gap, count] : floods) {
    for (const auto& [name, target] : forgeries.targets()) {
      for (const auto& [kind, forge] : forged) {
        const double ratio = forger.spread(target, forge, sources, gap, count);
        std::cout << kind << " at the " << name << ", " << flood << ": " << ratio << "\n";
        EXPECT_LE(ratio, AnswerLimiter::kAmplification)
            << kind << " at the " << name << ", " << flood;
      }
    }
  }
  expect(swarm.finish(), 1, 4s, 2s);
}

// A forger may stand at a partner's address, where the partner has shown it receives, and ask as
// fast as it likes: what each kind draws is at most what it sends.
TEST_P(SwarmTest, RequestsForgedFromAPartnersAddressDrawAtMostWhatTheySend) {
  Forgeries forgeries(swarm, run_in(12), 12);
  Forger forger(swarm.network);
  using enum MessageCode;
  const std::set<MessageCode> answers{kPong, kRequestPeersResponse, kRequestAllPeersResponse,
                                      kGetHip};
  for (const auto& [name, target] : forgeries.targets()) {
    const auto [partner, connection_id] = forgeries.partner_of(target);
    ForgedKinds forged = forgeries.kinds();
    forged.emplace_back("prove it naming the connection", forgeries.proof_request(connection_id));
    forged.emplace_back("payload of an earlier run", forgeries.old_packet());
    for (const Microseconds gap : {10ms, 1ms}) {
      for (const auto& [kind, forge] : forged) {
        const double ratio =
            forger.spread(target, forge, {partner}, gap, static_cast<int>(10s / gap), answers);
        std::cout << kind << " at the " << name << ", " << 1s / gap << " a second: " << ratio
                  << "\n";
        EXPECT_LE(ratio, 1) << kind << " at the " << name << ", " << 1s / gap << " a second";
      }
    }
  }
  expect(swarm.finish(), 1, 4s, 2s);
}

// Hosts of one data centre's /24, say, are each other's neighbours, but strangers all the same:
// what a request forged from an address of the network that a member is on draws is what the same
// request forged from far away draws, whatever the kind.
TEST_P(SwarmTest, ForgedAddressesOfAMembersOwnNetworkDrawNoMoreThanFromFarAway) {
  constexpr uint32_t kNetwork = 0xC6120000;  // 198.18.0.0/24, where the hosts are.
  const struct {
    const char* name;
    bool near;
    std::vector<Endpoint> sources;
  } floods[] = {
      {"150 addresses far away", false, addresses(0xCB020001, 150)},
      {"150 addresses of its network", true, addresses(kNetwork + 100, 150)},
  };
  std::map<std::string, double> from_far;
  for (const auto& [flood, near, sources] : floods) {
    // The same swarm for each, so that only the sources differ.
    Swarm network(GetParam());
    network.network.public_prefix_length = 24;
    VirtualPeer& source = network.start_source();
    network.add_viewers(8);
    network.network.run_for(20s);
    ASSERT_EQ(source.host->is_on_own_subnet(sources.front().address()), near);
    Forgeries forgeries(network, source, 8);
    Forger forger(network.network);
    ForgedKinds forged = forgeries.kinds();
    forged.emplace_back("payload of an earlier run", forgeries.old_packet());
    for (const auto& [name, target] : forgeries.targets()) {
      for (const auto& [kind, forge] : forged) {
        const double ratio = forger.spread(target, forge, sources, 1ms, 5000);
        std::cout << kind << " at the " << name << ", 1,000 a second from " << flood << ": "
                  << ratio << "\n";
        EXPECT_LE(ratio, AnswerLimiter::kAmplification)
            << kind << " at the " << name << ", " << flood;
        const std::string row = kind + " at the " + name;
        if (near) {
          EXPECT_LE(ratio, from_far.at(row)) << row;
        } else {
          from_far[row] = ratio;
        }
      }
    }
    expect(network.finish(), 1, 4s, 2s);
  }
}

// A stream of a member's own network that announced itself through the discovery group, as a
// neighbour's does, is answered whole, as this host's own streams are. The member's host, here the
// virtual one, says which addresses are on its network, whatever machine runs the test. Another
// address of that network, or an announcement through the group from farther away, is answered only
// as much as its request allows.
TEST_P(SwarmTest, OnlyTheNeighboursThatLocalDiscoveryFoundAreAnsweredWhole) {
  swarm.network.public_prefix_length = 24;
  VirtualPeer& source = run_in(12);
  const SwarmTag tag = source.peer->swarm_id().first<sizeof(SwarmTag)>();
  const size_t room = AnswerLimiter::room(MessageRequestAllPeers::size());
  const size_t cut =
      (room - AnswerLimiter::on_the_wire(MessageRequestAllPeersResponse::size(kClubCount))) /
      EncodedEndpoint::kSize;
  const struct {
    const char* who;
    const char* address;
    bool announced;
    bool whole;
  } cases[] = {
      {"a neighbour found by local discovery", "198.18.0.200", true, true},
      {"a neighbour that never announced itself", "198.18.0.201", false, false},
      {"a stranger far away that announced itself", "203.0.113.9", true, false},
  };
  for (const auto& [who, address, announced, whole] : cases) {
    const Endpoint asker = endpoint(address, VirtualPeer::kPort);
    if (announced) {
      source.dispatcher->on_group_receive(
          ByteWriter()
              .u8(static_cast<uint8_t>(MessageCode::kLocalPeerAnnounce))
              .u32(kProtocolVersion)
              .bytes(EncodedEndpoint(asker))
              .bytes(source.peer->swarm_id()),
          asker);
    }
    size_t listed = 0;
    size_t answers = 0;
    swarm.network.on_carry = [&](ByteSpan data, const Endpoint& /*from*/, const Endpoint& to) {
      if (to != asker || MessageCode{data.front()} != MessageCode::kRequestAllPeersResponse) return;
      ++answers;
      ByteReader lists(data.subspan(1));
      for (int club = 0; club < kClubCount; ++club) {
        const uint8_t count = lists.u8();
        listed += count;
        for (uint8_t i = 0; i < count; ++i) read_endpoint(lists);
      }
    };
    swarm.network.forge(
        ByteWriter().u8(static_cast<uint8_t>(MessageCode::kRequestAllPeers)).bytes(tag), asker,
        source.endpoint);
    swarm.network.run_for(1s);
    swarm.network.on_carry = nullptr;
    std::cout << who << ": " << listed << " endpoints listed\n";
    EXPECT_EQ(answers, 1U) << who;
    if (whole) {
      EXPECT_GT(listed, cut) << who;
    } else {
      EXPECT_LE(listed, cut) << who;
    }
  }
  expect(swarm.finish(), 1, 4s, 2s);
}

// Hears every datagram that leaves an address and sends its acks again from ports of its own
// there, in turn, as anyone on that address can: unchanged, or, in the mix, also cut short, with a
// flipped bit, and as random bytes.
class Echo {
 public:
  static constexpr uint16_t kFirstPort = 40000;  // Above the translator's.
  static constexpr uint16_t kPorts = 20;

  Echo(VirtualNetwork& network, Address address, uint32_t seed)
      : network_(network), address_(std::move(address)), random_(seed) {
    network_.on_carry = [this](ByteSpan data, const Endpoint& from, const Endpoint& to) {
      if (_is_own(to)) answered += data.size() + Forger::kIpAndUdpHeaders;
      if (from.address() != address_ || _is_own(from) || data.empty() ||
          MessageCode{data.front()} != MessageCode::kAck) {
        return;
      }
      heard_.push_back({to_bytes(data), to});
      if (heard_.size() > kHeard) heard_.pop_front();
    };
  }
  ~Echo() { network_.on_carry = nullptr; }

  // Sends `count` of them, one every `gap`, from now on.
  void start(Microseconds gap, int count, bool mix) {
    if (count == 0) return;
    network_.after(gap, [=, this] {
      _send(mix);
      start(gap, count - 1, mix);
    });
  }

  size_t sent = 0;
  size_t answered = 0;

 private:
  static constexpr size_t kHeard = 64;

  bool _is_own(const Endpoint& endpoint) const {
    return endpoint.address() == address_ && endpoint.port() >= kFirstPort &&
           endpoint.port() < kFirstPort + kPorts;
  }

  void _send(bool mix) {
    if (heard_.empty()) return;
    const auto& [ack, to] = heard_[next_ % heard_.size()];
    Bytes bytes = ack;
    switch (mix ? next_ % 4 : 0) {
      case 1:
        bytes.resize(std::uniform_int_distribution<size_t>(1, bytes.size() - 1)(random_));
        break;
      case 2:
        bytes[std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(random_)] ^=
            static_cast<uint8_t>(1 << std::uniform_int_distribution(0, 7)(random_));
        break;
      case 3:
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random_());
        break;
    }
    const Endpoint from(address_, static_cast<uint16_t>(kFirstPort + next_++ % kPorts));
    sent += bytes.size() + Forger::kIpAndUdpHeaders;
    network_.forge(bytes, from, to);
  }

  VirtualNetwork& network_;
  const Address address_;
  std::mt19937 random_;
  std::deque<std::pair<Bytes, Endpoint>> heard_;
  size_t next_ = 0;
};

// Viewers that share one address, behind its translator, with others on addresses of their own.
// Anyone else on that address who hears their datagrams may send their acks again from its own
// ports: the partners' uploads go on, every viewer plays on as before, and the echo is answered
// little. When the translator moves the viewers to new ports meanwhile, each follows at once.
TEST_P(SwarmTest, AcksEchoedFromOtherPortsOfTheViewersAddressEndNoUpload) {
  const struct {
    const char* name;
    int per_second;
    Microseconds duration;
    bool mix;
    bool remap;
  } cases[] = {
      {"acks, 400 a second", 400, 15s, false, false},
      {"the mix, 4,000 a second", 4000, 30s, true, false},
      {"acks, 400 a second, and a remapping", 400, 15s, false, true},
  };
  for (const auto& [name, per_second, duration, mix, remap] : cases) {
    SCOPED_TRACE(name);
    Swarm crowd(GetParam());
    crowd.start_source();
    const auto translator = crowd.network.add_translator();
    crowd.add_viewers(4, translator.get());
    crowd.add_viewers(4);
    crowd.network.run_for(20s);
    Echo echo(crowd.network, translator->public_address, GetParam());
    const Microseconds started = crowd.network.now();
    echo.start(Microseconds(1s) / per_second, static_cast<int>(duration * per_second / 1s), mix);
    const Microseconds remapped = started + duration / 3;
    if (remap) {
      crowd.network.run_for(remapped - started);
      translator->remap();
    }
    crowd.network.run_for(started + duration + 5s - crowd.network.now());
    const double answered = static_cast<double>(echo.answered) / static_cast<double>(echo.sent);
    std::cout << name << ": answered " << 100 * answered << "% of the echo's bytes\n";
    EXPECT_LE(answered, 0.03);
    const auto disruptions =
        remap ? crowd.around(remapped, 3s, duration * 2 / 3) : crowd.around(started, 0s, duration);
    for (const auto& disruption : disruptions) {
      std::cout << name << ": pause " << to_seconds(disruption.longest_pause) << " s, lost "
                << 100 * disruption.lost << "%\n";
      EXPECT_LE(disruption.longest_pause, remap ? 3s : 1s);
      EXPECT_LE(disruption.lost, remap ? 0.02 : 0.01);
    }
  }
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
