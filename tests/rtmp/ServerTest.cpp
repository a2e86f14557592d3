// The server's replies, and what no client can do to it.

#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>

#include <future>
#include <list>
#include <thread>

#include "rtmp/ServerFixture.h"

namespace kelo {
namespace {

using enum RTMPType;
using ServerTest = ServerFixture;

std::string hex(std::string_view text) { return to_hex(bytes_of(text)); }

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) append(all, part);
  return all;
}

Bytes message(RTMPType type, const Bytes& body) { return chunked({type, 3, 1, 0, body}); }
Bytes message(RTMPType type, std::string_view body_hex) {
  return message(type, from_hex(body_hex));
}

Bytes repeated(std::string_view part_hex, size_t count) {
  const Bytes part = from_hex(part_hex);
  Bytes all;
  while (count-- > 0) append(all, part);
  return all;
}

// The soft limit on descriptors, for as long as it lives.
class SoftDescriptorLimit {
 public:
  explicit SoftDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    set(soft);
  }
  ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
  SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;

  bool set(rlim_t soft) const {
    const rlimit limit{soft, saved_.rlim_max};
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }

 private:
  rlimit saved_{};
};

bool hung_up_within(RTMPClient& client, Microseconds limit) {
  bool hung_up = false;
  const Microseconds taken = time_taken([&] { hung_up = client.wait_for_hang_up(); });
  return hung_up && taken < limit;
}

TEST_F(ServerTest, RepliesHaveTheirBytes) {
  RTMPClient client(kPort);
  ASSERT_TRUE(client.handshake());
  const auto expect_reply = [&](const std::string& expected) {
    const Bytes bytes = from_hex(expected);
    EXPECT_EQ(to_hex(client.read(bytes.size())), to_hex(bytes));
  };
  const std::string status =
      "03 0005" + hex("level") + "02 0006" + hex("status") + "0004" + hex("code");

  AmfWriter connect;
  connect.text("connect").number(1).begin_object().property("app", "localhost:4000/ignored");
  client.write(command_chunks(connect.property("objectEncoding", 3).end_object()));
  expect_reply("02 000000 000004 05 00000000 002625a0");
  expect_reply("43 000000 0000a4 14 02 0007" + hex("_result") + "00 3ff0000000000000 03 0006" +
               hex("fmsVer") + "02 000a" + hex("kelo/0,0,0") + "000009" + status + "02 001d" +
               hex("NetConnection.Connect.Success") + "000b" + hex("description") + "02 0015" +
               hex("Connection su") + "c3" + hex("cceeded.") + "000e" + hex("objectEncoding") +
               "00 4008000000000000 000009");

  // None of these is answered, and the last is a createStream in its AMF3 wrapping.
  client.write(command_chunks(AmfWriter().text("FCPublish").number(2).null()));
  client.write(joined({message(kAcknowledgement, "00000001"), message(kUserControl, "0003"),
                       message(RTMPType{99}, "00")}));
  client.write(message(kAmf3Command, "00 02 000c" + hex("createStream") + "00 4000000000000000"));
  expect_reply("43 000000 00001d 14 02 0007" + hex("_result") +
               "00 4000000000000000 05 00 3ff0000000000000");

  client.write(stream_command("play", key));
  expect_reply("42 000000 000006 04 0000 00000001");
  expect_reply("03 000000 000056 14 01000000 02 0008" + hex("onStatus") + "00 0000000000000000 05" +
               status + "02 0014" + hex("NetStream.Play.Start") + "000b" + hex("description") +
               "02 0000 000009");
  EXPECT_EQ(log.count("public key = " + key), 1U);
  EXPECT_EQ(log.count("tracker = 127.0.0.1:4000"), 1U);

  client.write(command_chunks(AmfWriter().text("closeStream").number(0).null()));
  EXPECT_TRUE(client.wait_for_hang_up());
  EXPECT_EQ(log.count("ERROR"), 0U);
}

TEST_F(ServerTest, BadInputEndsItsOwnConnectionAndNothingElse) {
  const Bytes connect = connect_command("127.0.0.1");
  // Of another broadcast than the bystander's, which would be refused for having a publisher.
  const Bytes publishing = joined({connect, stream_command("publish", std::string(64, 'a'))});
  const auto bare = [](const char* name) {
    return command_chunks(AmfWriter().text(name).number(1));
  };
  const auto command = [](const Bytes& values) {
    return message(kCommand, joined({from_hex("02 0001 78"), values}));
  };
  const Bytes half_a_message = joined({from_hex("04 000000 000100 09 01000000"), Bytes(128)});
  Bytes many_huge_messages;
  for (uint8_t id = 0; id < 3; ++id) {
    append(many_huge_messages,
           joined({{0, id}, from_hex("000000 ffffff 09 01000000"), Bytes(128)}));
  }
  const char* undecodable = "error decoding rtmp invoke packet";
  const char* cut_off = "ended in the middle of a message";

  const std::pair<Bytes, const char*> cases[] = {
      {message(kCommand, ""), "error handling rtmp packet"},
      {message(kUserControl, "00"), "invalid rtmp control packet"},
      {message(kAmf3Command, "00"), "invalid rtmp flex packet"},
      {message(kCommand, "05 05"), "invalid rtmp invoke packet"},
      {command({}), "invalid rtmp invoke packet"},
      {bare("connect"), "invalid rtmp connect message"},
      {connect_command(""), "missing app key in rtmp connect message"},
      {bare("publish"), "invalid rtmp publish message"},
      {bare("play"), "invalid rtmp play message"},
      {stream_command("publish", seed + "0"), "(must be a private key seed)"},
      {stream_command("play", key.substr(1)), "(must be a public key)"},
      {joined({connect_command("127.0.0.1:nope"), stream_command("publish", seed)}),
       "error resolving tracker (127.0.0.1:nope): "},
      {joined({publishing, stream_command("play", key)}), "stream peer already exists"},
      {message(kVideo, "17 01 00"), "error handling rtmp packet"},
      {joined({connect, stream_command("play", std::string(64, 'z')), message(kAudio, "af 01")}),
       "error handling rtmp packet"},
      {joined({publishing, message(kData, "02 0005 61")}), "error decoding rtmp info packet"},
      {joined({publishing, message(kData, "000009")}), "invalid rtmp info packet"},
      // The chunks.
      {message(kSetChunkSize, "00000000"), "invalid chunk size"},
      {message(kSetChunkSize, "80000000"), "invalid chunk size"},
      {message(kSetChunkSize, "0010"), "invalid chunk size"},
      {from_hex("04 000000 000100 09 01000000 00"), cut_off},
      {half_a_message, cut_off},
      {joined({half_a_message, from_hex("c4 00")}), cut_off},
      {joined({half_a_message, from_hex("44 000000 ffffff 09"), Bytes(999)}), "new header"},
      {from_hex("84 000000"), "begins without a header"},
      {from_hex("c1 ffff"), "begins without a header"},
      {many_huge_messages, "too many unfinished messages"},
      // The values.
      {command(repeated("03 0001 61", 100'000)), undecodable},
      {command(repeated("0a 00000001", 100'000)), undecodable},
      {command(repeated("05", 70'000)), undecodable},
      {command(from_hex("11")), undecodable},
      {command(from_hex("02 00")), undecodable},
      {command(from_hex("08 00")), undecodable},
      {command(from_hex("0c ffffffff 00")), undecodable},
      {command(from_hex("03 0001 61 05 0000 05")), undecodable},
  };

  // It keeps the source's stream running, and must notice nothing.
  RTMPClient bystander(kPort);
  ASSERT_TRUE(bystander.open_stream("publish", seed));
  g_debugLoggingEnabled = true;
  for (const auto& [bytes, error] : cases) {
    SCOPED_TRACE(to_hex(bytes).substr(0, 100));
    const LogCapture lines;
    RTMPClient client(kPort);
    ASSERT_TRUE(client.handshake());
    client.write(bytes);
    client.finish_writing();
    EXPECT_TRUE(client.wait_for_hang_up());
    EXPECT_TRUE(lines.wait_for("rtmp connection thread exiting"));
    EXPECT_EQ(lines.count(error), 1U) << error;
    EXPECT_EQ(lines.count(seed) + lines.count(safe_format("%X", counting_bytes<32>())), 0U);
    bystander.write(create_stream_command());
    ASSERT_TRUE(bystander.read_message());
  }
  g_debugLoggingEnabled = false;
}

TEST_F(ServerTest, TakesEveryKindOfValueAndAnyChunkSize) {
  const Bytes body =
      from_hex("02 000c" + hex("createStream") +
               "00 4000000000000000 01 01 06 0d 0b 0000000000000000 0000 0c 00000001 61"
               "0a 00000002 05 03 0001 61 05 000009 08 00000001 0001 61 02 00c8" +
               std::string(400, '6'));
  RTMPClient client(kPort);
  ASSERT_TRUE(client.handshake());
  for (uint32_t size : {4096U, 4U, 0x7FFFFFFFU, 1U}) {
    client.write(message(kSetChunkSize, to_bytes(ByteWriter().u32(size))));
    client.write(chunked({kCommand, 3, 0, 0, body}, size));
    ASSERT_TRUE(client.read_message()) << size;
  }
}

TEST_F(ServerTest, RefusesEncryptedHandshakesAndStreamsWithoutAPort) {
  RTMPClient encrypted(kPort);
  Bytes opening = handshake_bytes();
  opening[0] = 6;
  encrypted.write(opening);
  EXPECT_TRUE(log.wait_for("rtmp handshake failed"));

  UDPManager squatter;
  for (uint16_t port = 5000; port <= 5009; ++port) squatter.open_port(port, nullptr, nullptr, {});
  for (const auto& [command, name, code] : {std::tuple("publish", seed, "NetStream.Publish.Failed"),
                                            std::tuple("play", key, "NetStream.Play.Failed")}) {
    SCOPED_TRACE(command);
    RTMPClient client(kPort);
    const auto status = client.request_stream(command, name);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->level, "error");
    EXPECT_EQ(status->code, code);
    EXPECT_THAT(status->description, testing::HasSubstr("port"));
    EXPECT_TRUE(client.wait_for_hang_up());
  }
  EXPECT_EQ(log.count("error creating source for rtmp stream"), 1U);
  EXPECT_EQ(log.count("error creating viewer for rtmp stream"), 1U);
  EXPECT_EQ(log.count("no port from 5000 to 5009 is free"), 2U);
}

// Two encoders' messages interleaved would garble the stream for every player.
TEST_F(ServerTest, AStreamHasOnePublisherAndOthersAreToldWhy) {
  const auto expect_refused = [](RTMPClient& client,
                                 const std::optional<RTMPClient::Status>& status) {
    ASSERT_TRUE(status);
    EXPECT_EQ(status->level, "error");
    EXPECT_EQ(status->code, "NetStream.Publish.BadName");
    EXPECT_THAT(status->description, testing::HasSubstr("publisher"));
    EXPECT_TRUE(client.wait_for_hang_up());
  };
  RTMPClient first(kPort);
  ASSERT_TRUE(first.open_stream("publish", seed));
  RTMPClient second(kPort);
  expect_refused(second, second.request_stream("publish", seed));
  first.write(create_stream_command());
  EXPECT_TRUE(first.read_message());

  // Racing for a new stream, one wins and the rest are refused; once it has gone, the next wins.
  const std::string other = std::string(64, 'b');
  std::list<RTMPClient> racers;
  std::vector<std::future<std::optional<RTMPClient::Status>>> requests;
  for (int i = 0; i < 6; ++i) {
    RTMPClient& racer = racers.emplace_back(kPort);
    requests.push_back(
        std::async(std::launch::async, [&] { return racer.request_stream("publish", other); }));
  }
  auto racer = racers.begin();
  std::list<RTMPClient> winners;
  for (auto& request : requests) {
    const auto status = request.get();
    if (status && status->code == "NetStream.Publish.Start") {
      winners.splice(winners.end(), racers, racer++);
    } else {
      expect_refused(*racer++, status);
    }
  }
  EXPECT_EQ(winners.size(), 1U);
  EXPECT_EQ(log.count("refusing a second publisher of the stream"), 6U);
  winners.clear();
  EXPECT_TRUE(eventually([&] { return RTMPClient(kPort).open_stream("publish", other); }));
}

// An encoder that unpublishes and stays connected, as one that is to publish anew does, lets go of
// its stream as if it had closed it. What names another stream changes nothing.
TEST_F(ServerTest, UnpublishingLetsGoOfTheStream) {
  using Unpublish = std::function<Bytes(std::string_view name)>;
  const auto naming = [](std::string_view name) {
    return command_chunks(AmfWriter().text("FCUnpublish").number(5).null().text(name));
  };
  const auto deleting = [](double stream) {
    return command_chunks(AmfWriter().text("deleteStream").number(6).null().number(stream));
  };
  const std::tuple<const char*, Unpublish, bool> cases[] = {
      {"FCUnpublish", naming, true},
      {"deleteStream", [&](std::string_view) { return deleting(1); }, true},
      {"closeStream",
       [](std::string_view) {
         return command_chunks(AmfWriter().text("closeStream").number(0).null());
       },
       true},
      {"FCUnpublish of another", [&](std::string_view) { return naming(std::string(64, 'e')); },
       false},
      {"deleteStream of another", [&](std::string_view) { return deleting(2); }, false},
  };
  char last_digit = '0';
  for (const auto& [title, unpublish, frees] : cases) {
    SCOPED_TRACE(title);
    // A stream of its own, which nothing left of an earlier case can hold.
    const std::string name = std::string(63, 'c') + ++last_digit;
    RTMPClient first(kPort);
    ASSERT_TRUE(first.open_stream("publish", name));
    first.write(unpublish(name));
    if (frees) {
      EXPECT_TRUE(first.wait_for_hang_up());
    } else {
      first.write(create_stream_command());
      EXPECT_TRUE(first.read_message());
    }
    const auto status = RTMPClient(kPort).request_stream("publish", name);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, frees ? "NetStream.Publish.Start" : "NetStream.Publish.BadName");
  }
}

// An encoder whose link has gone without a word holds its stream only for a moment, so that the
// broadcaster can come back at once, while one that goes on sending keeps it.
TEST_F(ServerTest, APublisherThatFallsSilentLetsGoOfItsStream) {
  constexpr auto kGap = 800ms;
  server.set_limits({.max_clients = 8, .max_leaving = 4, .max_media_gap = kGap});
  ASSERT_TRUE(server.start(loopback(0).address(), kPort));
  // Players send nothing once they play.
  RTMPClient player(kPort);
  ASSERT_TRUE(player.open_stream("play", key));
  const auto try_to_publish = [&] {
    const auto status = RTMPClient(kPort).request_stream("publish", seed);
    return status ? status->code : "no status";
  };

  RTMPClient encoder(kPort);
  ASSERT_TRUE(encoder.open_stream("publish", seed));
  // Data alone says nothing of the pictures, nor do the encoder's commands.
  encoder.write(message(kData, "0200016d"));
  encoder.write(create_stream_command());
  std::chrono::steady_clock::time_point last_media;
  for (uint32_t time = 0; time < 2 * kGap / 100ms; ++time) {
    encoder.write(message(time % 2 == 0 ? kAudio : kVideo, time % 2 == 0 ? "af0134" : "270100"));
    last_media = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(try_to_publish(), "NetStream.Publish.BadName");

  // It stops sending, and never says goodbye.
  std::string code;
  while (code != "NetStream.Publish.Start" &&
         std::chrono::steady_clock::now() < last_media + 3 * kGap) {
    std::this_thread::sleep_for(50ms);
    code = try_to_publish();
  }
  const auto taken = std::chrono::steady_clock::now() - last_media;
  EXPECT_EQ(code, "NetStream.Publish.Start");
  EXPECT_GE(taken, kGap);
  EXPECT_LT(taken, kGap + 600ms);
  EXPECT_TRUE(log.wait_for("hung up on a publisher that sent no audio or video for 800 ms"));
  // Were it only paused, what it sends when it goes on reaches nobody.
  encoder.write(message(kAudio, "af0134"));
  EXPECT_TRUE(hung_up_within(encoder, 500ms));

  EXPECT_TRUE(player.is_quiet_for(kGap));
  player.write(create_stream_command());
  EXPECT_TRUE(player.read_message());
}

// A crowd of players that each take a while to begin is served whole while it fits the bound.
TEST_F(ServerTest, ABurstOfSlowPlayersWithinTheBoundIsServed) {
  constexpr int kPlayers = 200;
  const SoftDescriptorLimit limit(1024);
  ASSERT_TRUE(server.start(loopback(0).address(), kPort));
  // Players of a stream that has yet to start would each start one, on ports of their own.
  RTMPClient first(kPort);
  ASSERT_TRUE(first.open_stream("play", key));
  std::list<RTMPClient> players;
  std::vector<std::future<std::optional<RTMPClient::Status>>> requests;
  for (int i = 0; i < kPlayers; ++i) {
    RTMPClient& player = players.emplace_back(kPort);
    requests.push_back(std::async(std::launch::async, [&] {
      return player.request_stream("play", key, "127.0.0.1", 400ms);
    }));
  }
  std::map<std::string, int> outcomes;
  for (auto& request : requests) {
    const auto status = request.get();
    ++outcomes[status ? status->code : "no status"];
  }
  EXPECT_EQ(outcomes["NetStream.Play.Start"], kPlayers) << testing::PrintToString(outcomes);
  EXPECT_EQ(log.count("hung up on clients"), 0U);
}

// The bound is what the descriptor limit allows as each client arrives, however high it is.
TEST_F(ServerTest, TheBoundFollowsTheDescriptorLimitAsClientsArrive) {
  constexpr rlim_t kRaised = 8192;
  constexpr int kPlayers = 600;
  const SoftDescriptorLimit limit(1024);
  EXPECT_EQ(ClientLimits::for_descriptor_limit().max_clients, 256U);
  ASSERT_TRUE(server.start(loopback(0).address(), kPort));
  if (!limit.set(kRaised)) GTEST_SKIP() << "the hard limit on descriptors is below " << kRaised;

  std::list<RTMPClient> players;
  for (int i = 0; i < kPlayers; ++i) {
    ASSERT_TRUE(players.emplace_back(kPort).open_stream("play", key)) << i;
  }
  // Lowered again below what they hold, it turns the next one away.
  ASSERT_TRUE(limit.set(2048));
  RTMPClient turned_away(kPort);
  EXPECT_TRUE(hung_up_within(turned_away, 500ms));
  EXPECT_TRUE(log.wait_for("hung up on clients: 1 past the bound of 512"));
  for (RTMPClient& player : players) EXPECT_TRUE(player.is_quiet_for(0ms));
}

// A crowd of clients that do nothing neither holds the server's descriptors for long nor keeps
// out a player, and the one who plays on is not disturbed.
TEST_F(ServerTest, ClientsAreBoundedInNumberAndInTimeToBegin) {
  server.set_limits({.max_clients = 8, .max_leaving = 3, .time_to_begin = 1500ms});
  ASSERT_TRUE(server.start(loopback(0).address(), kPort));
  RTMPClient honest(kPort);
  ASSERT_TRUE(honest.open_stream("play", key));

  // Within the bound, any number of clients may take their time.
  std::list<RTMPClient> idle;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(idle.emplace_back(kPort).handshake());
  // A byte now and then would keep it for ever if only silence counted.
  RTMPClient slow(kPort);
  for (RTMPClient& client : idle) EXPECT_TRUE(client.is_quiet_for(50ms));
  // Once the bound is reached, the one that has waited longest makes room.
  RTMPClient newcomer(kPort);
  EXPECT_TRUE(hung_up_within(idle.front(), 500ms));
  idle.pop_front();
  EXPECT_TRUE(idle.front().is_quiet_for(50ms));
  EXPECT_TRUE(newcomer.open_stream("play", key));
  EXPECT_TRUE(slow.trickle(ByteSpan(handshake_bytes()).first(60), 50ms));
  EXPECT_TRUE(hung_up_within(slow, 500ms));
  for (RTMPClient& client : idle) EXPECT_TRUE(hung_up_within(client, 2500ms));

  // Past the bound, a client is hung up on at once, even one that would play.
  std::list<RTMPClient> players;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(players.emplace_back(kPort).open_stream("play", key));
  RTMPClient turned_away(kPort);
  EXPECT_TRUE(hung_up_within(turned_away, 500ms));
  EXPECT_TRUE(log.wait_for("hung up on clients: 1 past the bound of 8"));
  players.clear();
  EXPECT_TRUE(eventually([&] { return RTMPClient(kPort).open_stream("play", key); }));

  honest.write(create_stream_command());
  EXPECT_TRUE(honest.read_message());
  EXPECT_EQ(log.count("error handling rtmp packet"), 0U);
}

// A child that has forked but not yet started its program holds a copy of every descriptor.
TEST_F(ServerTest, ARefusedClientIsHungUpAtOnceThoughAChildHoldsItsSocket) {
  RTMPClient client(kPort);
  ASSERT_TRUE(log.wait_for("rtmp connection thread running"));
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  Bytes opening = handshake_bytes();
  opening[0] = 6;
  client.write(opening);
  bool hung_up = false;
  const Microseconds taken = time_taken([&] { hung_up = client.wait_for_hang_up(); });
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(hung_up);
  EXPECT_LT(taken, 1s);
}

// A forked child shares the listener, the clients' sockets and the listener's event queue with its
// parent, and has none of the threads that serve them.
TEST_F(ServerTest, AChildThatStopsTheServerItInheritedLeavesItsParentServing) {
  if (!kForksWhileThreadsAllocate) GTEST_SKIP() << "the allocator is not safe across a fork";
  RTMPClient player(kPort);
  ASSERT_TRUE(player.open_stream("play", key));
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(in_a_child([&] {
                server.interrupt();
                server.stop();
                return server.start(loopback(0).address(), kPort + 1) ? 1 : 0;
              }),
              0);
    EXPECT_TRUE(RTMPClient(kPort).handshake());
  }
  // Only the three that shook hands have gone.
  EXPECT_TRUE(log.wait_for("rtmp connection thread exiting", 3));
  EXPECT_EQ(log.count("rtmp connection thread exiting"), 3U);
  server.stop();
  EXPECT_TRUE(player.wait_for_hang_up());
}

TEST_F(ServerTest, StopsPromptlyWhereverItsClientsAreAndCanStartAgain) {
  const Bytes opening = joined({handshake_bytes(), connect_command("127.0.0.1")});
  std::list<RTMPClient> clients;
  for (size_t size : {size_t{0}, size_t{100}, size_t{2000}, opening.size() - 5, opening.size()}) {
    clients.emplace_back(kPort).write(ByteSpan(opening).first(size));
  }
  ASSERT_TRUE(log.wait_for("rtmp connection thread running", 5));
  ASSERT_TRUE(log.wait_for("received rtmp connect message"));
  EXPECT_LT(time_taken([&] { server.stop(); }), 1s);
  EXPECT_EQ(log.count("rtmp connection thread exiting"), 5U);
  EXPECT_EQ(log.count("error handling rtmp packet"), 0U);

  EXPECT_FALSE(server.start(endpoint("192.0.2.1", 0).address(), kPort));
  EXPECT_EQ(log.count("exception opening tcp server acceptor: "), 1U);
  ASSERT_TRUE(server.start(loopback(0).address(), kPort));
  EXPECT_TRUE(RTMPClient(kPort).handshake());
}

TEST_F(ServerTest, StoppingNeverDeadlocksWithAnAccept) {
  for (int i = 0; i < 100; ++i) {
    const RTMPClient clients[] = {RTMPClient(kPort), RTMPClient(kPort)};
    ASSERT_TRUE(server.start(loopback(0).address(), kPort));
  }
}

// An ended thread that nobody joins keeps its stack mapped.
TEST_F(ServerTest, EndedConnectionsDoNotPileUp) {
  const auto mappings_after = [&](size_t connections) {
    for (size_t ended = log.count("thread exiting"); ended < connections; ++ended) {
      RTMPClient{kPort}.finish_writing();
      log.wait_for("thread exiting", ended + 1);
    }
    return std::ranges::count(read_file("/proc/self/maps"), '\n');
  };
  const auto warmed_up = mappings_after(50);
  EXPECT_LT(mappings_after(250), warmed_up + 200);
}

TEST_F(ServerTest, GoesOnAcceptingAfterRunningOutOfDescriptors) {
  ASSERT_TRUE(RTMPClient(kPort).handshake());
  ASSERT_TRUE(log.wait_for("rtmp connection thread exiting"));
  FileDescriptor socket(::socket(AF_INET, SOCK_STREAM, 0));
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlimit none{0, limit.rlim_max};
  setrlimit(RLIMIT_NOFILE, &none);
  const Endpoint address = loopback(kPort);
  const Microseconds taken = time_taken([&] {
    EXPECT_EQ(::connect(socket.get(), address.data(), address.size()), 0);
    EXPECT_TRUE(log.wait_for("tcp server error: Too many open files", 4));
  });
  setrlimit(RLIMIT_NOFILE, &limit);
  EXPECT_GE(taken, 300ms);
  EXPECT_TRUE(RTMPClient(std::move(socket)).handshake());
}

}  // namespace
}  // namespace kelo
