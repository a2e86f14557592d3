// Media from an encoder and to a player.

#include <atomic>
#include <thread>

#include "rtmp/ServerFixture.h"

namespace kelo {
namespace {

using enum RTMPType;
using testing::ElementsAre;

// The letters stand for messages in the scripts below.
const std::map<char, std::pair<RTMPType, const char*>> kMedia = {
    {'H', {kVideo, "170000"}},  // The AVC sequence header,
    {'K', {kVideo, "170100"}},  // a key frame,
    {'i', {kVideo, "270100"}},  // and a frame in between.
    {'S', {kVideo, "120000"}},  // A key frame of a codec without a header,
    {'s', {kVideo, "220000"}},  // and one in between.
    {'A', {kAudio, "af0012"}},  // The AAC sequence header,
    {'a', {kAudio, "af0134"}},  // and a frame.
    {'m', {kAudio, "2f0000"}},  // An MP3 frame.
    {'D', {kData, "0200016d"}}, {'e', {kVideo, ""}}, {'?', {kCommand, "02"}},
};

// A dot for a user control message.
char letter_of(RTMPType type, ByteSpan body) {
  for (const auto& [letter, media] : kMedia) {
    if (media.first == type && media.second == to_hex(body)) return letter;
  }
  return type == kUserControl ? '.' : '#';
}

// A player whose stream the test drives in the engine's place.
struct MediaTest : ServerFixture {
  MediaTest() { player.open_stream("play", key); }

  void play(const RTMPMessage& message) const {
    viewer_stream()->play_message(message.to_stream_message());
  }

  // A bar starts a session and a slash skips packets. Gives what the player receives.
  std::string play(std::string_view script) {
    for (char step : script) {
      if (step == '|') {
        viewer_stream()->session_started();
      } else if (step == '/') {
        viewer_stream()->packets_skipped();
      } else {
        play({kMedia.at(step).first, 6, 0, 0, from_hex(kMedia.at(step).second)});
      }
    }
    play({kAudio, 6, 0, 0, from_hex("2f ff")});
    std::string received;
    while (!received.ends_with('#')) {
      const auto message = player.read_message().value();
      received += letter_of(message.type, message.body);
    }
    received.pop_back();
    return received;
  }

  RTMPClient player{kPort};
};

TEST_F(MediaTest, APlayerGetsNothingThatItCannotDecodeYet) {
  const std::pair<const char*, const char*> cases[] = {
      {"iKiDHiDKiDDH", "HKiDH"}, {"|HK/iHiKi", "..HKHKi"}, {"|aAaAa", "..Aaa"},
      {"|sSsD/sS", "..SsS"},     {"|me?", "..m"},          {"|HKAD|iaDKHKD", "..HKAD..HKD"},
  };
  for (const auto& [script, expected] : cases) EXPECT_EQ(play(script), expected) << script;

  viewer_stream()->session_started();
  EXPECT_EQ(to_hex(player.read_message().value().body), "000200000001");
  EXPECT_EQ(to_hex(player.read_message().value().body), "000000000001");
}

TEST_F(MediaTest, WhateverTheBroadcasterSaysTheFramingHolds) {
  const Bytes body(300, 0x2F);
  const ByteWriter record = RTMPMessage{kAudio, 6, 0, 0, body}.to_stream_message();
  viewer_stream()->play_message(record.view().first(15));
  viewer_stream()->play_message(record.view().first(100));
  viewer_stream()->play_message(ByteWriter(record).u8(0));

  const std::pair<uint32_t, uint32_t> chunk_streams[] = {
      {0, 4},     {1, 4},     {2, 4},         {3, 4},     {63, 63},       {64, 64},
      {319, 319}, {320, 320}, {65599, 65599}, {65600, 4}, {UINT32_MAX, 4}};
  for (const auto& [given, sent] : chunk_streams) {
    for (uint32_t timestamp : {0xFFFFFEU, 0xFFFFFFU, 0x1000000U}) {
      play({kAudio, given, 0, timestamp, body});
      const auto message = player.read_message().value();
      ASSERT_EQ(std::tie(message.chunk_stream, message.timestamp, message.stream_id, message.body),
                std::tuple(sent, timestamp, 1U, body));
    }
  }
}

TEST_F(MediaTest, AStalledPlayerIsDroppedAndHoldsUpNobody) {
  RTMPClient stalled(kPort);
  ASSERT_TRUE(stalled.open_stream("play", key));
  const Bytes body(200'000, 0x2F);
  for (uint32_t timestamp = 0; timestamp < 100; ++timestamp) {
    play({kAudio, 6, 0, timestamp, body});
    ASSERT_EQ(player.read_message().value().timestamp, timestamp);
  }
  EXPECT_TRUE(log.wait_for("rtmp connection thread exiting"));

  // One that is merely behind gets everything, also when no further send comes to push it.
  const Bytes large(8'000'000, 0x2F);
  play({kAudio, 6, 0, 0, large});
  EXPECT_TRUE(player.read_message().value().body == large);
  play({kAudio, 6, 0, 0, large});
  EXPECT_LT(time_taken([&] { server.stop(); }), 3s);
}

TEST_F(MediaTest, ReportsEachKindAtOnceAndThenKeepsQuiet) {
  play("mHK");
  factory->enable_peer_samplers(1h, &published.stats, &published.events);
  play("iAaDK|HKD");
  EXPECT_THAT(published.all(),
              ElementsAre("video_codec.last=7", "audio_codec.last=10", "startup_time=0"));
}

TEST_F(MediaTest, APlayerIsHungUpOnWhenItsStreamLeavesTheSwarm) {
  Tracker(std::make_shared<UDPManager>()).send_foad(loopback(5000));
  EXPECT_TRUE(player.wait_for_hang_up());
}

using IngestTest = ServerFixture;

TEST_F(IngestTest, HeadersAreResentAtOnceAndEveryTwoSecondsWithTheCurrentTimestamp) {
  struct Viewer final : PeerDelegate, Collected<std::pair<char, uint32_t>> {
    void play_message(ByteSpan bytes) override {
      const RTMPMessage message = RTMPMessage::from_stream_message(bytes).value();
      add({letter_of(message.type, message.body), message.timestamp});
    }
  };
  const Tracker tracker(std::make_shared<UDPManager>());
  factory->enable_peer_samplers(1h, &published.stats, &published.events);
  RTMPClient encoder(kPort);
  ASSERT_TRUE(encoder.open_stream("publish", seed));
  encoder.write(chunked({kData, 4, 1, 0, AmfWriter().text("@setDataFrame").text("m").view()}));
  EXPECT_TRUE(published.wait_for("source:startup_time=0"));
  for (char letter : {'H', 'A'}) {
    encoder.write(chunked({kMedia.at(letter).first, 4, 1, 0, from_hex(kMedia.at(letter).second)}));
  }
  const auto viewer = std::make_shared<Viewer>();
  factory->create_viewer(loopback(Tracker::kPort), test_key().verify_key(), viewer);
  std::string letters;
  std::vector<std::pair<char, uint32_t>> played;
  uint32_t timestamp = 0;
  ASSERT_TRUE(eventually([&] {
    encoder.write(chunked({kAudio, 4, 1, ++timestamp, from_hex(kMedia.at('a').second)}));
    encoder.write(chunked({kAudio, 4, 1, timestamp, Bytes(200, 0xAF)}));
    played = viewer->items();
    letters.clear();
    for (const auto& [letter, time] : played) letters += letter;
    return letters.find("HDA") != letters.rfind("HDA");
  }));
  factory->remove_delegate(viewer);

  const size_t resend = letters.rfind("HDA");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(played[resend + i].second, played[resend - 1].second);
  EXPECT_GT(resend - letters.find("HDA"), 20U);
  EXPECT_EQ(published.count("source:audio_codec.last=10"), 1U);
}

// A player on the broadcaster's own host is served by a viewer peer on the source's own I/O thread,
// so each run of the source's pacer, which also serves the viewers elsewhere, lands in that peer's
// socket while nobody reads it.
// The thread sanitizer makes each send and read many times slower, so that a 20 Mbit/s stream
// outruns the processor there rather than showing a fault: it gets a quarter of the rate.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kFastStreamBitRate = 5'000'000;
#else
constexpr size_t kFastStreamBitRate = 20'000'000;
#endif

TEST_F(IngestTest, APlayerOnTheBroadcastersHostKeepsUpWithA20MbitStream) {
  constexpr int kFrames = 150;
  constexpr int kFramesPerSecond = 30;
  constexpr int kKeyFrameInterval = 15;
  constexpr size_t kFrameSize = kFastStreamBitRate / 8 / kFramesPerSecond;
  const Tracker tracker(std::make_shared<UDPManager>());
  factory->enable_peer_samplers(1h, &published.stats, &published.events);
  RTMPClient encoder(kPort);
  ASSERT_TRUE(encoder.open_stream("publish", seed));
  encoder.write(chunked({kSetChunkSize, 2, 0, 0, ByteWriter().u32(1 << 16)}));
  encoder.write(chunked({kVideo, 4, 1, 0, from_hex(kMedia.at('H').second)}, 1 << 16));
  ASSERT_TRUE(published.wait_for("source:video_codec.last=7"));
  RTMPClient player(kPort);
  ASSERT_TRUE(player.open_stream("play", key));
  // Viewers on other hosts, whose engines read their sockets on threads of their own.
  struct Quiet final : PeerDelegate {};
  const auto elsewhere = std::make_shared<Quiet>();
  std::vector<std::shared_ptr<PeerFactory>> hosts;
  for (uint16_t ports : {6000, 7000, 8000}) {
    hosts.push_back(std::make_shared<PeerFactory>(ports, ports + 9));
    hosts.back()->create_viewer(loopback(Tracker::kPort), test_key().verify_key(), elsewhere);
  }

  std::atomic<bool> done = false;
  std::thread encoding([&] {
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t frame = 0; !done; ++frame) {
      std::this_thread::sleep_until(start + Microseconds(1s) * frame / kFramesPerSecond);
      const uint32_t timestamp = frame * 1000 / kFramesPerSecond;
      if (frame >= kFrames) {  // Audio goes on, so that the player's reads never wait long.
        encoder.write(chunked({kAudio, 5, 1, timestamp, from_hex(kMedia.at('a').second)}));
        continue;
      }
      Bytes body(kFrameSize, static_cast<uint8_t>(frame));
      body[0] = frame % kKeyFrameInterval == 0 ? 0x17 : 0x27;
      body[1] = 0x01;
      encoder.write(chunked({kVideo, 4, 1, timestamp, body}, 1 << 16));
      encoder.write(chunked({kAudio, 5, 1, timestamp, Bytes(400, 0xAF)}, 1 << 16));
    }
  });
  std::vector<uint32_t> frames;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto message = player.read_message();
    if (!message) break;
    if (message->type != kVideo || message->body.size() != kFrameSize) continue;
    frames.push_back(message->body.back());
    if (frames.back() == kFrames - 1) break;
  }
  done = true;
  encoding.join();
  for (const auto& host : hosts) host->stop();

  ASSERT_FALSE(frames.empty());
  // The stored header reaches a new player with its next resend, which comes after two seconds.
  EXPECT_LT(frames.front(), 3 * kFramesPerSecond) << "the player started late";
  const size_t due = kFrames - frames.front();
  EXPECT_GE(frames.size() * 100, due * 99) << frames.size() << " of " << due << " frames played";
  EXPECT_EQ(log.count("sending key frame to rtmp client"), 1U);
}

}  // namespace
}  // namespace kelo
