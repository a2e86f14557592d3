// Streams on real sockets and threads.

#include <gmock/gmock.h>

#include <future>
#include <optional>

#include "stream/PeerFactory.h"
#include "support/Broadcast.h"
#include "support/HTTPListener.h"
#include "support/Helpers.h"
#include "support/Loopback.h"
#include "support/Publications.h"
#include "support/Tracker.h"

namespace kelo {
namespace {

using testing::ElementsAre;
using testing::EndsWith;
using testing::StartsWith;

struct Client final : PeerDelegate {
  void left_swarm() override {
    left = true;
    if (on_left) on_left();
  }
  void play_message(ByteSpan message) override { played.add(ByteReader(message).u32()); }

  std::atomic<bool> left = false;
  std::function<void()> on_left;
  Collected<uint32_t> played;
};

struct FactoryTest : testing::Test {
  ~FactoryTest() override {
    sending->stop();
    receiving->stop();
  }

  auto publish() { return sending->create_source(address, test_key(), encoder); }
  auto watch(const std::shared_ptr<Client>& client) {
    return receiving->create_viewer(address, test_key().verify_key(), client);
  }

  // Feeds numbered messages until the player has played a hundred.
  void expect_stream_from(Peer& source) const {
    uint32_t number = 0;
    ASSERT_TRUE(eventually([&] {
      source.add_stream_message(ByteWriter().u32(number++).bytes(Bytes(200)));
      return player->played.items().size() >= 100;
    }));
    const std::vector<uint32_t> played = player->played.items();
    for (size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], played[0] + i);
  }

  static bool is_free(uint16_t port) { return UDPManager().open_port(port, nullptr, nullptr, {}); }

  LogCapture log;
  Publications published;
  Tracker tracker{std::make_shared<UDPManager>()};
  const Endpoint address = loopback(Tracker::kPort);
  const std::shared_ptr<Client> encoder = std::make_shared<Client>();
  const std::shared_ptr<Client> player = std::make_shared<Client>();
  const std::shared_ptr<PeerFactory> sending = std::make_shared<PeerFactory>(5000, 5009);
  const std::shared_ptr<PeerFactory> receiving = std::make_shared<PeerFactory>(6000, 6009);
};

TEST_F(FactoryTest, CarriesAStreamReportsOnItAndLeavesNothingBehind) {
  const HTTPListener on_air(8080);
  for (const auto& factory : {sending, receiving}) {
    factory->enable_on_air_threads("localhost", 8080);
    factory->enable_peer_samplers(100ms, &published.stats, &published.events);
  }
  const size_t threads = thread_count();
  const std::weak_ptr<Peer> source = publish()->peer();
  const std::weak_ptr<Peer> viewer = watch(player)->peer();
  expect_stream_from(*source.lock());
  EXPECT_TRUE(published.wait_for("source:welcomed_to_swarm=1"));

  sending->remove_delegate(encoder);
  receiving->stop();
  const std::string query =
      "_air?swarm=56475AA75463474C0285DF5DBF2BCAB73DA651358839E9B77481B2EAB107708C HTTP/1.1\r\n"
      "Host: localhost\r\n\r\n";
  EXPECT_THAT(on_air.requests.items(), ElementsAre("GET /on" + query, "GET /off" + query));
  EXPECT_EQ(published.count("sampler_exiting") + published.count("source:sampler_exiting"), 2U);
  EXPECT_EQ(log.count("ERROR"), 0U);
  EXPECT_TRUE(is_free(5000) && is_free(6000));
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; }));
  EXPECT_TRUE(eventually([&] { return source.expired() && viewer.expired(); }));
  EXPECT_FALSE(player->left);

  // The source's sampler opens and closes with its whole catalogue, in the same order.
  std::vector<std::string> sampled = published.all();
  std::erase_if(sampled, [](const std::string& text) { return !text.starts_with("source:"); });
  ASSERT_GE(sampled.size(), 2 + 2 * kCatalogueValues);
  EXPECT_EQ(sampled.front(), "source:sampler_starting=1");
  EXPECT_EQ(sampled[1], "source:curr_time_in_swarm.last=0");
  EXPECT_EQ(sampled[kCatalogueValues], "source:swarm_health.last=0");
  EXPECT_TRUE(std::equal(sampled.begin() + 1, sampled.begin() + 1 + kCatalogueValues,
                         sampled.end() - 1 - kCatalogueValues));
  EXPECT_EQ(sampled.back(), "source:sampler_exiting=1");
}

TEST_F(FactoryTest, LocalDiscoveryFindsAPeerThatTheTrackerDoesNotList) {
  tracker.lists_peers = false;
  for (const auto& factory : {sending, receiving}) {
    factory->enable_local_peer_discovery(endpoint("239.255.123.100", 0).address(), 61616);
  }
  const auto viewer = watch(player)->peer();
  ASSERT_TRUE(eventually([&] { return viewer->joined(); }));
  expect_stream_from(*publish()->peer());
}

// Anyone may send to the discovery port, from any address. An announcement taken from there would
// have the viewer ask the announcer for its peers, and take the lists that come back in its name.
TEST_F(FactoryTest, OnlyTheNetworksOfThisHostAnnounceThroughTheDiscoveryGroup) {
  ASSERT_EQ(std::system("ip address add 10.9.0.1/24 dev lo"), 0);
  tracker.lists_peers = false;
  const Endpoint group(endpoint("239.255.123.100", 0).address(), 61616);
  receiving->enable_local_peer_discovery(group.address(), group.port());
  const auto viewer = watch(player)->peer();
  ASSERT_TRUE(eventually([&] { return viewer->joined(); }));

  // Each announcer lists victims of its own in every club.
  UDPManager victims;
  std::array<std::atomic<int>, 2> pings{};
  const auto listing = [&](int announcer) {
    ByteWriter lists = begin_message(MessageCode::kRequestAllPeersResponse);
    for (int club = 0; club < kClubCount; ++club) {
      lists.u8(4);
      for (uint16_t port = 7001 + 4 * announcer; port < 7005 + 4 * announcer; ++port) {
        victims.open_port(port,
                          [&, announcer](ByteSpan data, const Endpoint&, uint16_t) {
                            pings[announcer] += MessageCode{data.front()} == MessageCode::kPing;
                          },
                          nullptr, {});
        lists.bytes(EncodedEndpoint(loopback(port)));
      }
    }
    return lists;
  };
  const auto announce = [&, stream = loopback(viewer->dispatcher()->port())](
                            const Endpoint& from, const Endpoint& to, const ByteWriter& lists) {
    const ByteWriter announcement = begin_message(MessageCode::kLocalPeerAnnounce)
                                        .u32(kProtocolVersion)
                                        .bytes(EncodedEndpoint(from))
                                        .bytes(viewer->swarm_id());
    EXPECT_TRUE(send_forged(announcement, from, to));
    EXPECT_TRUE(send_forged(lists, from, stream));
  };
  const Endpoint stranger = endpoint("10.66.6.6", 7000);
  const ByteWriter strangers_lists = listing(0);
  for (int round = 0; round < 10; ++round) {
    announce(stranger, loopback(group.port()), strangers_lists);
    announce(stranger, group, strangers_lists);
  }
  // A neighbour's announcement to the group, which comes after the stranger's, draws pings.
  const ByteWriter neighbours_lists = listing(1);
  EXPECT_TRUE(eventually([&] {
    announce(endpoint("10.9.0.7", 7000), group, neighbours_lists);
    return pings[1] > 0;
  }));
  EXPECT_EQ(pings[0], 0);
}

TEST_F(FactoryTest, ClientsShareOneStreamEvenWhenTheyRaceForIt) {
  EXPECT_FALSE(watch(nullptr));
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<std::future<std::shared_ptr<PeerWrapper>>> requests;
  for (int i = 0; i < 8; ++i) {
    const auto client = clients.emplace_back(std::make_shared<Client>());
    requests.push_back(std::async(std::launch::async, [this, client] { return watch(client); }));
  }
  const auto stream = watch(player);
  for (auto& request : requests) EXPECT_EQ(request.get(), stream);
  int ports_in_use = 0;
  for (uint16_t port = 6000; port <= 6009; ++port) ports_in_use += is_free(port) ? 0 : 1;
  EXPECT_EQ(ports_in_use, 1);

  for (const auto& client : clients) receiving->remove_delegate(client);
  EXPECT_EQ(watch(nullptr), stream);
  EXPECT_NE(receiving->create_viewer(loopback(3001), test_key().verify_key(), encoder), stream);
  receiving->remove_delegate(player);
  EXPECT_FALSE(stream->peer());
}

// Two encoders' messages interleaved would garble the stream, so a source takes one client.
TEST_F(FactoryTest, ASourceHasOneEncoderEvenWhenEncodersRaceForIt) {
  using enum PeerFactory::Refusal;
  std::vector<std::shared_ptr<Client>> encoders;
  std::vector<std::future<std::pair<std::shared_ptr<PeerWrapper>, PeerFactory::Refusal>>> requests;
  for (int i = 0; i < 8; ++i) {
    const auto client = encoders.emplace_back(std::make_shared<Client>());
    requests.push_back(std::async(std::launch::async, [this, client] {
      PeerFactory::Refusal refusal{};
      auto stream = sending->create_source(address, test_key(), client, &refusal);
      return std::pair(stream, refusal);
    }));
  }
  std::shared_ptr<Client> winner;
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto [stream, refusal] = requests[i].get();
    EXPECT_EQ(refusal, stream ? kNone : kHasPublisher);
    if (stream) {
      EXPECT_FALSE(winner);
      winner = encoders[i];
    }
  }
  ASSERT_TRUE(winner);
  const auto stream = sending->create_source(address, test_key(), nullptr);
  for (const auto& client : encoders) {
    if (client != winner) sending->remove_delegate(client);
  }
  EXPECT_EQ(sending->create_source(address, test_key(), nullptr), stream);
  EXPECT_FALSE(publish());
  // One that only listens is no second encoder.
  const auto listener = std::make_shared<Client>();
  EXPECT_EQ(
      sending->create_source(address, test_key(), listener, nullptr, PeerFactory::Role::kListener),
      stream);
  sending->remove_delegate(listener);
  EXPECT_FALSE(publish());

  // The stream keeps its one encoder, and carries it.
  watch(player);
  expect_stream_from(*stream->peer());
  sending->remove_delegate(winner);
  EXPECT_FALSE(stream->peer());
  EXPECT_TRUE(publish());
}

TEST_F(FactoryTest, WithoutAFreePortThereIsNoStream) {
  const auto factory = std::make_shared<PeerFactory>(Tracker::kPort, Tracker::kPort);
  PeerFactory::Refusal refusal{};
  EXPECT_FALSE(factory->create_source(address, test_key(), encoder, &refusal));
  EXPECT_EQ(refusal, PeerFactory::Refusal::kNoFreePort);
  EXPECT_EQ(log.count("error opening dispatcher port: no port from 3000 to 3000 is free"), 1U);
}

TEST_F(FactoryTest, AStreamThatHasLeftItsSwarmTakesNoClientsAndStillReleasesItsPort) {
  const auto stream = watch(player);
  tracker.send_foad(loopback(6000));
  ASSERT_TRUE(eventually([&] { return player->left.load(); }));
  const auto latecomer = std::make_shared<Client>();
  const auto replacement = watch(latecomer);
  ASSERT_TRUE(replacement && replacement != stream);

  ASSERT_TRUE(eventually([&] { return !stream->peer()->dispatcher(); }));
  receiving->remove_delegate(player);
  EXPECT_TRUE(is_free(6000));
  EXPECT_TRUE(replacement->is_running());
}

TEST_F(FactoryTest, TheTrackerHearsOfALeaveHoweverQuicklyTheClientEnds) {
  player->on_left = [this] { receiving->remove_delegate(player); };
  watch(player);
  tracker.send_foad(loopback(6000));
  EXPECT_TRUE(eventually([&] { return tracker.leaves == 1; }));
  EXPECT_TRUE(log.wait_for("exiting port forwarder worker thread"));
}

TEST(OnAirThread, LogsReportsThatFail) {
  const LogCapture log;
  {
    const OnAirThread thread("127.0.0.1", 8080, "0AFF");
    EXPECT_TRUE(log.wait_for("error sending on-air to 127.0.0.1:8080: Connection refused"));
  }
  EXPECT_EQ(log.count("error sending off-air to 127.0.0.1:8080: Connection refused"), 1U);
}

// The report on its way goes on, and the off-air one follows it.
TEST(OnAirThread, StopsAtOnceWhileAReportIsOnItsWay) {
  const LogCapture log;
  std::optional<HTTPListener> unanswering(std::in_place, 8080, "");
  OnAirThread thread("127.0.0.1", 8080, "0AFF");
  unanswering->requests.wait_for(1);
  EXPECT_LT(time_taken([&] { thread.stop(); }), 100ms);
  unanswering.reset();
  thread.join();
  EXPECT_THAT(log.lines(),
              ElementsAre(EndsWith(" starting on-air thread"),
                          EndsWith(" sending on-air to 127.0.0.1:8080"),
                          EndsWith(" error sending on-air to 127.0.0.1:8080: End of file"),
                          EndsWith(" sending off-air to 127.0.0.1:8080"),
                          EndsWith(" error sending off-air to 127.0.0.1:8080: Connection refused"),
                          EndsWith(" stopping on-air thread")));
}

// The request lines that the endpoint got.
std::vector<std::string> reports(const HTTPListener& endpoint) {
  std::vector<std::string> lines;
  for (const std::string& request : endpoint.requests.items()) {
    lines.push_back(request.substr(0, request.find(" HTTP/1.1")));
  }
  return lines;
}

// The places of the lines that end with the text.
std::vector<size_t> ending_with(const std::vector<std::string>& lines, std::string_view text) {
  std::vector<size_t> found;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].ends_with(text)) found.push_back(i);
  }
  return found;
}

// An endpoint knows a broadcast by its swarm id alone, and two streams of one id may report at
// once: a seed published again while the old stream still ends, or a source that has left its
// swarm beside its replacement. Off air is said by the last of them to end, and only to their own
// endpoint.
TEST(OnAirThread, OffAirIsSaidWhenNoOtherStreamOfTheSwarmReportsToTheEndpoint) {
  const std::string on = "GET /on_air?swarm=";
  const std::string off = "GET /off_air?swarm=";
  struct Case {
    const char* other;
    const char* swarm;
    uint16_t port;
    std::vector<std::string> at_8080;
    std::vector<std::string> at_8081;
  };
  const Case cases[] = {
      {"the same swarm", "0AFF", 8080, {on + "0AFF", on + "0AFF", off + "0AFF"}, {}},
      {"another swarm", "0B00", 8080, {on + "0AFF", on + "0B00", off + "0AFF", off + "0B00"}, {}},
      {"another endpoint", "0AFF", 8081, {on + "0AFF", off + "0AFF"}, {on + "0AFF", off + "0AFF"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.other);
    const LogCapture log;
    const HTTPListener endpoints[] = {HTTPListener(8080), HTTPListener(8081)};
    const HTTPListener& theirs = endpoints[test.port - 8080];
    std::optional<OnAirThread> first(std::in_place, "127.0.0.1", 8080, "0AFF");
    endpoints[0].requests.wait_for(1);
    OnAirThread second("127.0.0.1", test.port, test.swarm);
    theirs.requests.wait_for(test.port == 8080 ? 2 : 1);
    first.reset();
    second.stop();
    second.join();
    EXPECT_EQ(reports(endpoints[0]), test.at_8080);
    EXPECT_EQ(reports(endpoints[1]), test.at_8081);
    EXPECT_EQ(log.count("leaving off-air to 127.0.0.1:8080 to another stream of the swarm"),
              test.at_8080.size() == 3 ? 1U : 0U);
    EXPECT_EQ(log.count("ERROR"), 0U);
  }
}

// The encoder leaves while the stream's on-air report still waits for a silent endpoint, and
// publishes again at once. The old stream ends after the new one has said on air.
TEST(OnAirThread, AStreamThatEndsAfterItsSuccessorHasStartedLeavesOffAirToIt) {
  const LogCapture log;
  std::optional<HTTPListener> silent(std::in_place, 8080, "");
  std::optional<OnAirThread> old_stream(std::in_place, "127.0.0.1", 8080, "0AFF");
  silent->requests.wait_for(1);
  old_stream->stop();
  OnAirThread new_stream("127.0.0.1", 8080, "0AFF");
  silent->requests.wait_for(2);
  // Both on-air reports end, and the old stream with them.
  silent.reset();
  old_stream.reset();
  EXPECT_EQ(log.count("sending off-air"), 0U);
  EXPECT_EQ(log.count("leaving off-air to 127.0.0.1:8080 to another stream of the swarm"), 1U);

  const HTTPListener answering(8080);
  new_stream.stop();
  new_stream.join();
  EXPECT_THAT(reports(answering), ElementsAre("GET /off_air?swarm=0AFF"));
  EXPECT_EQ(log.count("error sending on-air to 127.0.0.1:8080: End of file"), 2U);
  EXPECT_EQ(log.count("ERROR"), 2U);
}

// The old stream's off-air report is on its way to a silent endpoint when the seed is published
// again. It is cut short, since the broadcast is on the air, and the new on-air report follows its
// end: the endpoint has the two in that order, and the old stream ends at once.
TEST(OnAirThread, ANewStreamOfTheSwarmCutsShortAnOffAirReportOnItsWay) {
  const LogCapture log;
  std::optional<OnAirThread> old_stream(std::in_place, "127.0.0.1", 8080, "0AFF");
  ASSERT_TRUE(log.wait_for("error sending on-air to 127.0.0.1:8080: Connection refused"));
  std::optional<HTTPListener> silent(std::in_place, 8080, "");
  old_stream->stop();
  silent->requests.wait_for(1);
  OnAirThread new_stream("127.0.0.1", 8080, "0AFF");
  EXPECT_THAT(silent->requests.wait_for(2), ElementsAre(StartsWith("GET /off_air?swarm=0AFF "),
                                                        StartsWith("GET /on_air?swarm=0AFF ")));
  EXPECT_LT(time_taken([&] { old_stream.reset(); }), 1s);
  EXPECT_EQ(log.count("off-air to 127.0.0.1:8080 cut short by another stream of the swarm"), 1U);
  EXPECT_EQ(log.count("error sending off-air"), 0U);
  const std::vector<std::string> lines = log.lines();
  const std::vector<size_t> cut = ending_with(lines, " cut short by another stream of the swarm");
  const std::vector<size_t> on_air = ending_with(lines, " sending on-air to 127.0.0.1:8080");
  ASSERT_EQ(cut.size(), 1U);
  ASSERT_EQ(on_air.size(), 2U);
  EXPECT_LT(cut.front(), on_air.back());
  silent.reset();
}

// A child's streams are its own. It inherits its parent's reporters of the swarm, whose threads did
// not come with it, and they must not keep it from saying off air.
TEST(OnAirThread, AChildProcessSaysOffAirForItsOwnStreams) {
  if (!kForksWhileThreadsAllocate) GTEST_SKIP() << "the allocator is not safe across a fork";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer starts no thread in the child of a process with threads";
#endif
  const HTTPListener endpoint(8080);
  const OnAirThread parents("127.0.0.1", 8080, "0AFF");
  endpoint.requests.wait_for(1);
  EXPECT_EQ(in_a_child([] {
              OnAirThread childs("127.0.0.1", 8080, "0AFF");
              childs.stop();
              childs.join();
              return 0;
            }),
            0);
  const std::vector<std::string> got = reports(endpoint);
  EXPECT_EQ(std::count(got.begin(), got.end(), "GET /off_air?swarm=0AFF"), 1);
  EXPECT_EQ(got.back(), "GET /off_air?swarm=0AFF");
}

// An endpoint that answers with an error has not taken the report, as one that cannot be reached.
TEST(OnAirThread, LogsReportsThatTheEndpointAnswersWithAnError) {
  const struct {
    const char* answer;
    const char* failure;
  } cases[] = {
      {"HTTP/1.1 500 Internal Server Error", "status 500"},
      {"HTTP/1.1 503 Service Unavailable", "status 503"},
      {"HTTP/1.1 404 Not Found", "status 404"},
      {"HTTP/1.1 400 Bad Request", "status 400"},
      {"HTTP/1.1 200 OK", nullptr},
      {"HTTP/1.1 204 No Content", nullptr},
      {"HTTP/1.1 302 Found", nullptr},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.answer);
    const LogCapture log;
    const HTTPListener endpoint(8080, std::string(test.answer) + "\r\nContent-Length: 0\r\n\r\n");
    {
      const OnAirThread thread("127.0.0.1", 8080, "0AFF");
      endpoint.requests.wait_for(1);
    }
    ASSERT_EQ(endpoint.requests.items().size(), 2U);
    if (test.failure) {
      for (const char* kind : {"on-air", "off-air"}) {
        EXPECT_EQ(
            log.count(safe_format("error sending %s to 127.0.0.1:8080: %s", kind, test.failure)),
            1U);
      }
      EXPECT_EQ(log.count("ERROR"), 2U);
    } else {
      EXPECT_EQ(log.count("ERROR"), 0U);
    }
  }
}

}  // namespace
}  // namespace kelo
