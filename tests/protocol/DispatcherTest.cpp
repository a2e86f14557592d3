#include "protocol/Dispatcher.h"

#include <gmock/gmock.h>

#include "support/Helpers.h"
#include "support/Loopback.h"
#include "support/VirtualNetwork.h"

namespace kelo {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Writes down each call with its arguments.
struct Transcript : MessageHandler {
  static void put(std::ostream& out, const auto& value) { out << ' ' << value; }
  static void put(std::ostream& out, WireTime time) { put(out, static_cast<uint32_t>(time)); }
  static void put(std::ostream& out, NotUploadingReason why) { put(out, static_cast<int>(why)); }
  static void put(std::ostream& out, ByteSpan bytes) { put(out, "<" + to_hex(bytes) + ">"); }
  template <size_t N>
  static void put(std::ostream& out, const ByteArray<N>& bytes) {
    put(out, to_hex(bytes).substr(0, 2) + ".." + to_hex(bytes).substr(2 * N - 2));
  }
  static void put(std::ostream& out, const Endpoints& list) {
    out << " [";
    for (const Endpoint& each : list) put(out, each);
    out << " ]";
  }
  static void put(std::ostream& out, const SwarmStatus& s) {
    out << ' ' << s.lower_bound.count() << ' ' << s.upper_bound.count() << ' ' << s.size << ' '
        << int{s.health};
  }
  static void put(std::ostream& out, const ClubRequest& request) {
    out << " epoch " << request.epoch << " base " << request.packets.base;
    for (uint32_t number : request.packets.held) put(out, number);
  }
  void note(const char* name, const auto&... arguments) {
    std::ostringstream out;
    out << name;
    (put(out, arguments), ...);
    calls.push_back(out.str());
  }

  using E = const Endpoint&;
  using U = uint32_t;
  using C = const Cookie&;
  void on_join_swarm_response(E, E a, const SwarmStatus& b, int c, const Endpoints& d) override {
    note("joined", a, b, c, d);
  }
  void on_payload(E, WireTime a, U b, U c, ByteSpan d) override { note("payload", a, b, c, d); }
  void on_keep_up(E, int a, U b, U c) override { note("keep_up", a, b, c); }
  void on_foad(E from) override { note("foad", from); }
  void on_request_relays(E, int a, const Endpoints& b) override { note("relays", a, b); }
  void on_ping(E, int a) override { note("ping", a); }
  void on_request_receiving(E, int a, E b, WireTime c, C d, C e) override {
    note("offer", a, b, c, d, e);
  }
  void on_not_uploading(E, int a, U b, NotUploadingReason c) override {
    note("not_uploading", a, b, c);
  }
  void on_not_receiving(E, int a, U b) override { note("not_receiving", a, b); }
  void on_receiving(E, bool a, U b, E c, C d, C e, const ClubRequest& f) override {
    note("receiving", a, b, c, d, e, f);
  }
  void on_pong(E, int a, bool b, E c, WireTime d, C e) override { note("pong", a, b, c, d, e); }
  void on_request_peers(E, int a, const SwarmTag& b) override { note("peers?", a, b); }
  void on_request_peers_response(E, int a, const Endpoints& b) override { note("peers", a, b); }
  void on_request_all_peers(E, const SwarmTag& a) override { note("all?", a); }
  void on_request_all_peers_response(E, const PerClub<Endpoints>& a) override {
    note("all", a[0], a[1], a[5]);
  }
  void on_relay(E, int a, E b) override { note("relay", a, b); }
  void on_still_here_response(E, const SwarmStatus& a) override { note("status", a); }
  void on_get_hip(E, ByteSpan a) override { note("get_hip", a); }
  void on_ack(E, U a, U b, const ClubRequest& c) override { note("ack", a, b, c); }
  void on_local_peer_announce(E, E a, const SwarmId& b) override { note("announce", a, b); }
  void on_prove_it(E, int a, U b) override { note("prove_it", a, b); }
  std::vector<std::string> calls;
};

const Endpoint kOther = endpoint("192.0.2.9", 9);
const Endpoint kOwn = endpoint("1.2.3.4", 0x0506);
const std::string kOwnHex = " 010203040506 ";
const SwarmId kId = counting_bytes<32>(0x20);
const std::string kIdHex = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
const Cookie kA = counting_bytes<16>(0xA0);
const Cookie kB = counting_bytes<16>(0xB0);
const std::string kAHex = " a0a1a2a3a4a5a6a7a8a9aaabacadaeaf ";
const std::string kBHex = " b0b1b2b3b4b5b6b7b8b9babbbcbdbebf ";
const Microseconds kTime(0x100000007);
const ClubRequest kRequest{9, {6, {12}}};

struct Case {
  std::function<void(Dispatcher&)> send;  // Empty for the tracker's messages.
  std::string hex;
  std::string call{};  // Empty for those that go to the tracker.
  size_t min_size = 0;
  size_t club_at = 0;
  bool versioned = false;
};

template <typename Sender, typename... Args>
auto sending(Sender sender, Args... args) {
  return [=](Dispatcher& dispatcher) { std::invoke(sender, dispatcher, kOther, args...); };
}

using D = Dispatcher;
const Case kCases[] = {
    {sending(&D::send_join_swarm, kId), "00 0000000f" + kIdHex},
    {sending(&D::send_leave_swarm, kId, true), "01 0000000f 01" + kIdHex},
    {sending(&D::send_still_here, 100, kId), "02 0000000f 00000064" + kIdHex},
    {nullptr, "03" + kOwnHex + "0000 012c 00000102 63 05" + kOwnHex + "0102030405",
     "joined 1.2.3.4:1286 1000000 19788466 258 99 5 [ 1.2.3.4:1286 ]", 17, 16},
    {sending(&D::send_payload, kTime, 1, 2, Bytes{0xAB}), "04 00000007 00000001 00000002 ab",
     "payload 7 1 2 <ab>", 13},
    {sending(&D::send_keep_up, 5, 1, 2), "05 05 00000001 00000002", "keep_up 5 1 2", 10, 1},
    {nullptr, "06 ff", "foad 192.0.2.9:9", 1},
    {sending(&D::send_request_relays, 5, std::vector{kOwn, kOther}),
     "07 05" + kOwnHex + "c00002090009", "relays 5 [ 1.2.3.4:1286 192.0.2.9:9 ]", 2, 1},
    {sending(&D::send_ping, 5), "08 0000000f 05", "ping 5", 6, 5, true},
    {sending(&D::send_request_receiving, 5, kOwn, kTime, kA, kB),
     "0b 05" + kOwnHex + "00000007" + kAHex + kBHex, "offer 5 1.2.3.4:1286 7 a0..af b0..bf", 44, 1},
    {sending(&D::send_not_uploading, 5, 1, NotUploadingReason::kAckTimeout), "0c 05 00000001 09",
     "not_uploading 5 1 9", 7, 1},
    {sending(&D::send_receiving, true, 2, kOwn, kA, kB, kRequest),
     "14 01 00000002" + kOwnHex + "00000009" + kAHex + kBHex + "00000006 bf",
     "receiving 1 2 1.2.3.4:1286 a0..af b0..bf epoch 9 base 6 12", 48},
    {sending(&D::send_not_receiving, 5, 1), "15 05 00000001", "not_receiving 5 1", 6, 1},
    {sending(&D::send_pong, 5, true, kOwn, kTime, kA),
     "1b 0000000f 05 01" + kOwnHex + "00000007 000000" + kAHex, "pong 5 1 1.2.3.4:1286 7 a0..af",
     36, 5, true},
    {sending(&D::send_request_peers, 5, kId.first<4>()), "1e 05 20212223", "peers? 5 20..23", 6, 1},
    {sending(&D::send_request_peers_response, 5, EndpointSet{kOwn}), "1f 05" + kOwnHex,
     "peers 5 [ 1.2.3.4:1286 ]", 2, 1},
    {sending(&D::send_request_all_peers, kId.first<4>()), "23 20212223", "all? 20..23", 5},
    {sending(&D::send_request_all_peers_response,
             PerClub<EndpointSet>{{{}, {kOwn}, {}, {}, {}, {kOther}}}),
     "24 00 01" + kOwnHex + "00 00 00 01 c00002090009", "all [ ] [ 1.2.3.4:1286 ] [ 192.0.2.9:9 ]",
     19},
    {sending(&D::send_relay, 5, kOwn), "26 05" + kOwnHex, "relay 5 1.2.3.4:1286", 8, 1},
    {nullptr, "2c ffff 0000 00000003 04", "status 9223372036854775807 1000000 3 4", 10},
    {sending(&D::send_get_hip, Bytes{0xAB}), "2e ab", "get_hip <ab>", 1},
    {sending(&D::send_ack, 1, 2, kRequest), "30 00000001 00000002 00000009 00000006 bf",
     "ack 1 2 epoch 9 base 6 12", 13},
    {[](D& d) { d.send_local_peer_announce(kOwn, kId); }, "32 0000000f" + kOwnHex + kIdHex,
     "announce 1.2.3.4:1286 20..3f", 43, 0, true},
    {sending(&D::send_prove_it, 5, 1), "34 05 00000001", "prove_it 5 1", 6, 1},
};

struct DispatcherTest : testing::Test {
  DispatcherTest() {
    host->on_send = [this](ByteSpan data, const Endpoint& to) {
      sent.push_back(to_hex(data));
      destinations.push_back(to);
    };
  }

  bool open(uint16_t first = 5000, uint16_t last = 5000) {
    return dispatcher->open(first, last, /*forward=*/false, handler);
  }

  std::vector<std::string> receive(const Bytes& datagram) {
    dispatcher->on_receive(datagram, kOther);
    return std::exchange(handler->calls, {});
  }

  VirtualNetwork network;
  const std::shared_ptr<VirtualHost> host = network.add_host();
  const std::shared_ptr<Transcript> handler = std::make_shared<Transcript>();
  const std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(host);
  std::vector<std::string> sent;
  std::vector<Endpoint> destinations;
};

TEST_F(DispatcherTest, EveryMessageHasItsBytes) {
  open();
  for (const Case& message : kCases) {
    if (!message.send) continue;
    message.send(*dispatcher);
    const Bytes expected = from_hex(message.hex);
    EXPECT_THAT(std::exchange(sent, {}), ElementsAre(to_hex(expected)));
    EXPECT_EQ(dispatcher->message_stats(MessageCode{expected[0]}).sent_bytes, expected.size());
  }
}

TEST_F(DispatcherTest, EveryMessageReachesItsHandlerUnlessMalformed) {
  open();
  receive({3});
  for (const Case& message : kCases) {
    SCOPED_TRACE(message.hex);
    const Bytes bytes = from_hex(message.hex);
    if (message.call.empty()) {
      EXPECT_THAT(receive(bytes), IsEmpty());
      continue;
    }
    EXPECT_THAT(receive(bytes), ElementsAre(message.call));
    for (size_t size = 0; size < bytes.size(); ++size) {
      EXPECT_EQ(receive(to_bytes(ByteSpan(bytes).first(size))).empty(), size < message.min_size);
    }
    const auto is_dropped_with = [&](size_t at, uint8_t value) {
      Bytes changed = bytes;
      changed[at] = value;
      return receive(changed).empty();
    };
    EXPECT_TRUE(message.club_at == 0 || is_dropped_with(message.club_at, 6));
    EXPECT_TRUE(!message.versioned || is_dropped_with(4, 14));
  }
  // Its set is one run of 2^31 - 1 numbers.
  EXPECT_THAT(receive(from_hex("30 00000001 00000002 00000009 00000006 d3dfffffffdf")), IsEmpty());
}

TEST_F(DispatcherTest, HoldsBackALimitedNumberOfMessagesUntilTheJoin) {
  open();
  for (int i = 0; i < 1000; ++i) EXPECT_THAT(receive(from_hex("08 0000000f 01")), IsEmpty());
  EXPECT_THAT(receive({6}), ElementsAre("foad 192.0.2.9:9"));

  const auto calls = receive(from_hex(kCases[3].hex));
  ASSERT_EQ(calls.size(), 1 + Dispatcher::kMaxQueuedDatagrams);
  EXPECT_EQ(calls.front(), kCases[3].call);
  EXPECT_EQ(calls.back(), "ping 1");
  EXPECT_EQ(dispatcher->message_stats(MessageCode::kPing).received_count,
            1000 + Dispatcher::kMaxQueuedDatagrams);
}

TEST_F(DispatcherTest, TakesTheFirstFreePortAndIsDeadOnceClosed) {
  host->open_port(65534, nullptr, nullptr, {});
  ASSERT_TRUE(open(65534, 65535));
  EXPECT_EQ(dispatcher->port(), 65535);
  EXPECT_FALSE(std::make_shared<Dispatcher>(host)->open(65534, 65535, false, handler));

  dispatcher->close();
  dispatcher->send_ping(kOther, 0);
  EXPECT_THAT(sent, IsEmpty());
  EXPECT_THAT(receive({6}), IsEmpty());
  EXPECT_FALSE(open());
  EXPECT_THAT(host->open_ports(), ElementsAre(65534));
}

TEST_F(DispatcherTest, ACloseDuringTheOpenStillReleasesThePort) {
  host->on_open = [this] { dispatcher->close(); };
  EXPECT_FALSE(open());
  EXPECT_THAT(host->open_ports(), IsEmpty());
}

TEST_F(DispatcherTest, AnnouncesToTheOtherStreamsAndToTheGroup) {
  const Endpoint group = endpoint("239.255.123.100", 61616);
  open();
  host->open_port(5001, nullptr, nullptr, {});
  host->open_port(group.port(), nullptr, nullptr, group.address());
  dispatcher->send_local_peer_announce(kOwn, kId);
  EXPECT_THAT(destinations, ElementsAre(loopback(5001), group));
}

}  // namespace
}  // namespace kelo
