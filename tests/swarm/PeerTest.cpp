// One real peer, with the test playing the tracker and every other peer.

#include <numeric>

#include <gmock/gmock.h>

#include "logging/Log.h"
#include "protocol/StreamFormat.h"
#include "support/Broadcast.h"
#include "support/Helpers.h"
#include "support/Loopback.h"
#include "support/PeerRig.h"
#include "support/Tracker.h"

namespace kelo {
namespace {

using enum MessageCode;
using D = Dispatcher;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;

constexpr uint32_t kEpoch = 100;
constexpr int kOtherClub = 1;

auto Is(ByteSpan bytes) { return testing::Eq(to_bytes(bytes)); }

// The bodies of not_receiving and not_uploading.
auto Ends(int club, uint32_t id) { return Is(ByteWriter().u8(club).u32(id)); }
auto Ends(int club, uint32_t id, int reason) {
  return Is(ByteWriter().u8(club).u32(id).u8(reason));
}

Bytes packet(uint32_t number, uint32_t epoch = kEpoch) {
  return sign({record_payload(0us, "message")}, epoch, number).front();
}

Bytes header_of(uint32_t epoch) { return BatchVerifier::extract_header(packet(30, epoch)).value(); }

template <PeerRig::Role kRole>
struct Fixture : testing::Test, PeerRig {
  Fixture() : PeerRig(kRole) {}

  void send_packet(Remote& from, uint32_t id, uint32_t sequence, const Bytes& bytes,
                   Microseconds late_by = 0us) {
    from.send(&D::send_payload, address, from.host->time() - late_by, id, sequence, bytes);
  }

  Remote& a = add_remote();
  Remote& b = add_remote();
};

using Viewer = Fixture<PeerRig::kViewer>;
using Source = Fixture<PeerRig::kSource>;

TEST_F(Viewer, AsksTheTrackerAtGrowingIntervalsAndListensToNobodyElse) {
  EXPECT_THAT(tracker.take(kJoinSwarm), SizeIs(1));
  a.send(&D::send, address, join_swarm_response(address, 1, 0, {}));
  a.send(&D::send, address, Bytes{6});
  EXPECT_FALSE(peer.joined() || peer.stopped());
  network.run_for(999ms);
  EXPECT_THAT(tracker.take(kJoinSwarm), IsEmpty());
  network.run_for(59s);
  EXPECT_THAT(tracker.take(kJoinSwarm), SizeIs(testing::AllOf(testing::Gt(3), testing::Lt(20))));
  EXPECT_THAT(tracker.take(kStillHere), IsEmpty());

  tracker.send(&D::send, address, join_swarm_response(address, 9, 0, {a.endpoint, a.endpoint}));
  EXPECT_THAT(a.take(kRequestAllPeers), ElementsAre(Is(peer.swarm_id().first<4>())));
  EXPECT_EQ(peer.swarm_size(), 9U);
  // Still without partners, it soon asks for another list.
  network.run_for(2s);
  EXPECT_THAT(tracker.take(kJoinSwarm), IsEmpty());
  network.run_for(1s);
  EXPECT_THAT(tracker.take(kJoinSwarm), SizeIs(1));
}

// Every play URL names the tracker, so anyone may send in its name. Only the answer to a join_swarm
// that is still unanswered is taken, and only a few of the peers that it lists are asked.
TEST_F(Viewer, TakesTheTrackersAnswerOnlyToItsJoinAndAsksAFewOfThoseListed) {
  size_t asked = 0;
  subject.host->on_send = [&](ByteSpan datagram, const Endpoint& /*to*/) {
    asked += MessageCode{datagram.front()} == kRequestAllPeers;
  };
  std::vector<Endpoint> listed;
  for (uint16_t port = 1; port <= 230; ++port) listed.push_back(endpoint("192.0.2.1", port));
  const ByteWriter answer = join_swarm_response(address, 1, kOwnClub, listed);
  EXPECT_THAT(tracker.take(kJoinSwarm), SizeIs(1));
  tracker.send(&D::send, address, answer);
  EXPECT_EQ(asked, 32U);
  for (int forged = 0; forged < 20; ++forged) network.forge(answer, tracker.endpoint, address);
  network.run_for(0us);
  EXPECT_EQ(asked, 32U);

  // Still without partners, it asks again, and that answer is taken.
  network.run_for(3s);
  EXPECT_THAT(tracker.take(kJoinSwarm), SizeIs(1));
  tracker.send(&D::send, address, join_swarm_response(address, 1, kOwnClub, {a.endpoint}));
  EXPECT_THAT(a.take(kRequestAllPeers), SizeIs(1));
  EXPECT_EQ(asked, 33U);
}

TEST_F(Viewer, ReportsItsHealthAndSurvivesAnyInterval) {
  join();
  peer.play_message({}, 10500ms);
  tracker.send(&D::send, address, from_hex("2c 0001 0000 00000001 01"));
  network.run_for(2s);
  EXPECT_THAT(tracker.take(kStillHere),
              ElementsAre(Is(ByteWriter().u32(15).u32(56).bytes(peer.swarm_id()))));
  tracker.send(&D::send, address, from_hex("2c ffff fffe 00000001 01"));
  network.run_for(10s);
  EXPECT_THAT(tracker.take(kStillHere), IsEmpty());
}

TEST(Peer, BeforeTheJoinAStrangerCanStartNothing) {
  for (const auto role : {PeerRig::kViewer, PeerRig::kSource}) {
    PeerRig rig(role);
    Remote& stranger = rig.add_remote();
    stranger.send(&D::send, rig.address, Bytes{3});
    stranger.send(&D::send_not_uploading, rig.address, 0, 1, NotUploadingReason::kStopped);
    stranger.send(&D::send_pong, rig.address, 0, false, stranger.endpoint, 0us, Cookie{});
    stranger.send(&D::send_payload, rig.address, 0us, 1, 1, packet(30));
    stranger.send(&D::send_get_hip, rig.address, header_of(kEpoch));
    rig.network.run_for(2s);
    EXPECT_THAT(stranger.take(kReceiving), IsEmpty());
    EXPECT_EQ(rig.peer.bytes_received(), 0U);
  }
}

TEST_F(Viewer, LeavingTellsEverybodyOnceAndStopsTwoSecondsLater) {
  join();
  const uint32_t id = add_uploader(a, kOtherClub);
  add_downloader(b, 7);
  tracker.send(&D::send, address, Bytes{6});
  tracker.send(&D::send, address, Bytes{6});
  EXPECT_THAT(tracker.take(kLeaveSwarm),
              ElementsAre(Is(ByteWriter().u32(15).u8(1).bytes(peer.swarm_id()))));
  EXPECT_EQ(subject.reports->left, 1);
  EXPECT_TRUE(peer.forced_leave());

  send_packet(a, id, 1, packet(31));
  b.send(&D::send_ack, address, 7, 0, ClubRequest());
  EXPECT_THAT(a.take(kNotReceiving), ElementsAre(Ends(kOtherClub, id), Ends(kOtherClub, id)));
  EXPECT_THAT(b.take(kNotUploading), ElementsAre(Ends(0, 7, 2), Ends(0, 7, 2)));
  network.run_for(2s);
  EXPECT_FALSE(peer.dispatcher());
  EXPECT_EQ(peer.time_in_swarm(), 0us);
}

TEST_F(Viewer, PingsEachListedPeerOnceAndAsksForRelays) {
  join();
  add_downloader(a, 7);
  EXPECT_THAT(a.wait_for(kRequestPeers), SizeIs(kClubCount));
  const EndpointSet listed{g_anyEndpoint, b.endpoint, address};
  a.send(&D::send_request_peers_response, address, 2, listed);
  a.send(&D::send_request_peers_response, address, 2, listed);
  EXPECT_THAT(a.take(kPing), SizeIs(1));
  EXPECT_THAT(b.take(kPing), SizeIs(1));
  EXPECT_THAT(a.take(kRequestRelays),
              ElementsAre(Is(ByteWriter().u8(2).bytes(EncodedEndpoint(b.endpoint)))));

  a.send(&D::send_relay, address, kOtherClub, b.endpoint);
  a.send(&D::send_relay, address, kOwnClub, b.endpoint);
  EXPECT_THAT(b.take(kPong), SizeIs(1));
}

// An endpoint that has not shown it is there gets a few answers a second, and all of an address's
// ports share a wider budget, since the viewers behind one translator share its address. A loopback
// address cannot come from elsewhere: this host's other streams, which all have 127.0.0.1, are each
// answered however many join at once. A relay only names whom to answer, so a stranger's relay in
// the name of this host is limited like any other.
TEST_F(Viewer, LimitsAnswersToAnAddressButNotToThisHost) {
  join();
  const auto pongs = [&] { return subject.dispatcher->message_stats(kPong).sent_count; };
  constexpr uint16_t kFirstPort = 6000;
  constexpr uint32_t kPorts = 200;
  constexpr uint32_t kPerAddress = AnswerLimiter::address_share(AnswerLimiter::Kind::kPing).burst;
  static_assert(kPerAddress == AnswerLimiter::address_share(AnswerLimiter::Kind::kRelay).burst);
  static_assert(kPerAddress < kPorts);
  const ByteWriter ping = ByteWriter().u8(static_cast<uint8_t>(kPing)).u32(15).u8(kOwnClub);
  const auto relay = [](const Endpoint& requester) {
    return ByteWriter()
        .u8(static_cast<uint8_t>(kRelay))
        .u8(kOwnClub)
        .bytes(EncodedEndpoint(requester));
  };
  const struct {
    const char* requester;
    std::optional<Endpoint> informant;
    uint32_t ports;
    uint32_t each;
    uint32_t answered;
  } cases[] = {
      {"127.0.0.1", std::nullopt, kPorts, 1, kPorts},
      {"192.0.2.1", std::nullopt, 1, 30, AnswerLimiter::kBurst},
      {"192.0.2.3", std::nullopt, kPorts, 1, kPerAddress},
      {"127.0.0.1", endpoint("192.0.2.2", kFirstPort), kPorts, 1, kPerAddress},
  };
  for (const auto& [requester, informant, ports, each, answered] : cases) {
    SCOPED_TRACE(testing::Message()
                 << requester << (informant ? " relayed" : "") << " from " << ports << " ports");
    const uint32_t before = pongs();
    for (uint16_t port = kFirstPort; port < kFirstPort + ports; ++port) {
      const Endpoint asker = endpoint(requester, port);
      for (uint32_t i = 0; i < each; ++i) {
        network.forge(informant ? relay(asker) : ping, informant.value_or(asker), address);
      }
    }
    network.run_for(0us);
    EXPECT_EQ(pongs() - before, answered);
  }
}

// A list is taken only as the answer to a question of a running search, once, and no longer than
// an honest member's: nobody can aim this peer's pings at others.
TEST_F(Viewer, TakesAFewPeersFromEachListItAskedFor) {
  constexpr size_t kLongestList = 3 + 4 + 1;  // Partners and uploaders in the club, and itself.
  Remote& stranger = add_remote();
  size_t pings = 0;
  subject.host->on_send = [&](ByteSpan datagram, const Endpoint& /*to*/) {
    pings += MessageCode{datagram.front()} == kPing;
  };
  const auto listed = [](size_t count) {
    EndpointSet peers;
    for (uint16_t port = 1; port <= count; ++port) peers.insert(endpoint("192.0.2.1", port));
    return peers;
  };
  PerClub<EndpointSet> full;
  full.fill(listed(kMaxPeersPerClub));
  tracker.send(&D::send, address, join_swarm_response(address, 2, kOwnClub, {a.endpoint}));
  EXPECT_THAT(a.take(kRequestAllPeers), SizeIs(1));
  // Anyone may still ask, as any peer that the tracker lists does.
  stranger.send(&D::send_request_all_peers, address, peer.swarm_id().first<4>());
  EXPECT_THAT(stranger.take(kRequestAllPeersResponse), SizeIs(1));
  stranger.send(&D::send_request_all_peers_response, address, full);
  stranger.send(&D::send_request_peers_response, address, 2, listed(600));
  EXPECT_EQ(pings, 0U);
  for (size_t answer = 0; answer < 2; ++answer) {
    a.send(&D::send_request_all_peers_response, address, full);
    EXPECT_EQ(pings, kClubCount * kLongestList);
  }

  add_downloader(b, 7);
  EXPECT_THAT(b.wait_for(kRequestPeers), SizeIs(kClubCount));
  for (size_t answer = 0; answer < 2; ++answer) {
    b.send(&D::send_request_peers_response, address, 2, listed(600));
    EXPECT_EQ(pings, (kClubCount + 1) * kLongestList);
  }

  // However long a stranger keeps sending, as each search of six clubs pings anew.
  pings = 0;
  PerClub<EndpointSet> hundreds;
  for (int club = 0; club < kClubCount; ++club) {
    for (uint16_t port = 1; port <= 100; ++port) {
      hundreds[club].insert(endpoint("198.51.100.1", club * 100 + port));
    }
  }
  for (Microseconds sent{}; sent < 6s; sent += 100ms) {
    stranger.send(&D::send_request_all_peers_response, address, hundreds);
    network.run_for(100ms);
  }
  EXPECT_EQ(pings, 0U);
}

TEST_F(Viewer, ListsItsClubToItsOwnSwarmAndHidesPrivateAddressesFromOutsiders) {
  join();
  const Endpoint lan = endpoint("192.168.0.2", 5000);
  peer.on_receiving(lan, true, 1, b.endpoint, peer.make_cookie(lan), peer.swarm_id().first<16>(),
                    {});
  EXPECT_FALSE(peer.nat_connectable());
  a.send(&D::send_request_peers, address, kOwnClub, SwarmTag{});
  a.send(&D::send_request_peers, address, kOtherClub, peer.swarm_id().first<4>());
  a.send(&D::send_request_peers, address, kOwnClub, peer.swarm_id().first<4>());
  const EncodedEndpoint self;
  const EncodedEndpoint member(b.endpoint);
  EXPECT_THAT(a.take(kRequestPeersResponse),
              ElementsAre(testing::AnyOf(Is(ByteWriter().u8(0).bytes(self).bytes(member)),
                                         Is(ByteWriter().u8(0).bytes(member).bytes(self)))));
}

TEST_F(Viewer, RelaysOnlyToItsConnectionsAndOnlyOnce) {
  join();
  Remote& victim = add_remote();
  add_downloader(b, 1);
  a.send(&D::send_request_relays, address, 3, std::vector{b.endpoint, victim.endpoint, b.endpoint});
  EXPECT_THAT(b.take(kRelay),
              ElementsAre(Is(ByteWriter().u8(3).bytes(EncodedEndpoint(a.endpoint)))));
  EXPECT_THAT(victim.take(kRelay), IsEmpty());
}

Bytes announcement(const Endpoint& announced, const SwarmId& swarm_id) {
  return to_bytes(ByteWriter()
                      .u8(static_cast<uint8_t>(kLocalPeerAnnounce))
                      .u32(kProtocolVersion)
                      .bytes(EncodedEndpoint(announced))
                      .bytes(swarm_id));
}

// This host's other streams announce themselves at each stream's port from 127.0.0.1, and the
// streams of its networks through the discovery group, whose port takes only those. An announcer is
// asked for all its peers.
TEST_F(Viewer, TakesAnnouncementsOnlyFromThisHostAndItsNetwork) {
  join();
  std::vector<Endpoint> asked;
  subject.host->on_send = [&](ByteSpan datagram, const Endpoint& to) {
    if (MessageCode{datagram.front()} == kRequestAllPeers) asked.push_back(to);
  };
  const struct {
    const char* address;
    bool to_group;
    bool taken;
  } cases[] = {
      {"127.0.0.1", false, true},    {"127.9.9.9", false, true},    {"10.0.0.1", false, false},
      {"192.168.1.9", false, false}, {"169.254.1.1", false, false}, {"198.18.0.9", false, false},
      {"127.0.0.1", true, true},     {"10.0.0.1", true, true},      {"198.18.0.9", true, true},
  };
  uint16_t port = 6000;
  for (const auto& [text, to_group, taken] : cases) {
    const Endpoint from = endpoint(text, ++port);
    const Bytes datagram = announcement(endpoint("203.0.113.1", port), peer.swarm_id());
    if (to_group) {
      subject.dispatcher->on_group_receive(datagram, from);
    } else {
      subject.dispatcher->on_receive(datagram, from);
    }
    EXPECT_EQ(std::exchange(asked, {}), taken ? std::vector{from} : std::vector<Endpoint>{})
        << text << (to_group ? " to the group" : " to the stream's port");
  }
}

// A stranger's announcement at the stream's port would have this peer ask it for lists, and take
// them: then every list of eight would draw eight pings and a request for relays.
TEST_F(Viewer, AStrangersAnnouncementsAndListsDrawNothing) {
  join();
  Remote& stranger = add_remote();
  std::map<MessageCode, size_t> drawn;
  subject.host->on_send = [&](ByteSpan datagram, const Endpoint& /*to*/) {
    ++drawn[MessageCode{datagram.front()}];
  };
  size_t forged = 0;
  for (uint16_t round = 0; round < 81; ++round) {
    PerClub<EndpointSet> lists;
    for (int club = 0; club < kClubCount; ++club) {
      for (uint16_t i = 0; i < 8; ++i) {
        lists[club].insert(endpoint("198.51.100.1", round * 100 + club * 10 + i + 1));
      }
    }
    stranger.send(&D::send, address, announcement(stranger.endpoint, peer.swarm_id()));
    stranger.send(&D::send_request_all_peers_response, address, lists);
    forged += 2;
    network.run_for(100ms);
  }
  EXPECT_EQ(drawn[kPing], 0U) << forged << " datagrams";
  EXPECT_EQ(drawn[kRequestRelays], 0U) << forged << " datagrams";
}

TEST_F(Viewer, RefusesDownloadersForEachReason) {
  join();
  const auto propose = [&](uint32_t club, const Endpoint& own, const Cookie& cookie,
                           const SwarmCheck& check) {
    a.send(&D::send_receiving, address, false, 1, own, cookie, check, ClubRequest{0, {club, {}}});
  };
  const Cookie cookie = peer.make_cookie(a.endpoint);
  const SwarmCheck check = peer.swarm_id().first<16>();
  propose(0, a.endpoint, peer.make_cookie(b.endpoint), check);
  propose(1, address, cookie, {});
  propose(0, address, cookie, {});
  propose(0, a.endpoint, cookie, {});
  EXPECT_THAT(a.take(kNotUploading), ElementsAre(Ends(1, 1, 3), Ends(0, 1, 10), Ends(0, 1, 4)));
  EXPECT_EQ(peer.pacer()->upload_count(), 0U);
  EXPECT_TRUE(peer.nat_connectable());
}

TEST_F(Viewer, OneAddressHasOneUploadWhateverItClaimsToBe) {
  join();
  for (uint16_t id = 1; id <= 200; ++id) {
    a.send(&D::send_receiving, address, false, id, endpoint("192.0.2.1", id),
           peer.make_cookie(a.endpoint), peer.swarm_id().first<16>(), ClubRequest());
  }
  EXPECT_EQ(peer.pacer()->upload_count(), 1U);
  EXPECT_THAT(a.take(kNotUploading).back(), Ends(0, 199, 5));
}

// Anyone who has pinged this peer holds a good cookie for its own address. Naming each partner in
// turn from there, it ends none of them: a downloader may only take its own place back from a new
// address once it has gone quiet there, as when its translator moves it.
TEST_F(Viewer, AClaimFromAnotherAddressReplacesOnlyASilentPartner) {
  join();
  Remote& c = add_remote();
  Remote& d = add_remote();
  Remote& stranger = add_remote();
  const std::vector<Remote*> partners{&a, &b, &c, &d};
  const auto claim = [&](Remote& from, uint32_t id, const Remote& named) {
    from.send(&D::send_receiving, address, id != 4, id, named.endpoint,
              peer.make_cookie(from.endpoint), peer.swarm_id().first<16>(),
              ClubRequest{0, {0, {}}});
  };
  // Three members of the club and an outsider.
  for (uint32_t id = 1; id <= 4; ++id) claim(*partners[id - 1], id, *partners[id - 1]);
  for (uint32_t id = 1; id <= 4; ++id) claim(stranger, 100 + id, *partners[id - 1]);
  EXPECT_THAT(stranger.take(kNotUploading),
              ElementsAre(Ends(0, 101, 5), Ends(0, 102, 5), Ends(0, 103, 5), Ends(0, 104, 5)));
  for (Remote* partner : partners) EXPECT_THAT(partner->take(kNotUploading), IsEmpty());
  EXPECT_EQ(peer.pacer()->upload_count(), 4U);

  // `a` keeps acknowledging; `b` falls silent, and comes back from another address.
  Remote& moved_a = add_remote();
  Remote& moved_b = add_remote();
  const auto acknowledge_for = [&](Microseconds duration) {
    for (Microseconds waited{}; waited < duration; waited += 500ms) {
      a.send(&D::send_ack, address, 1, 0, ClubRequest{0, {0, {}}});
      network.run_for(500ms);
    }
  };
  acknowledge_for(1500ms);
  claim(moved_b, 20, b);
  EXPECT_THAT(moved_b.take(kNotUploading), ElementsAre(Ends(0, 20, 5)));
  acknowledge_for(1000ms);
  claim(moved_a, 10, a);
  claim(moved_b, 21, b);
  EXPECT_THAT(moved_a.take(kNotUploading), ElementsAre(Ends(0, 10, 5)));
  EXPECT_THAT(moved_b.take(kNotUploading), IsEmpty());
  EXPECT_THAT(a.take(kNotUploading), IsEmpty());
  EXPECT_THAT(b.take(kNotUploading), ElementsAre(Ends(0, 2, 5)));
  EXPECT_EQ(peer.pacer()->upload_count(), 4U);
}

// Anyone on a partner's address may send from another port of it whatever the partner sent: the
// connection's id is no proof. Naming the connection there ends nothing while the partner goes on
// acknowledging from its own endpoint, nor draws an answer. A translator that moves the partner to
// another port leaves that endpoint silent, and once it has missed two acknowledgements after the
// connection was named from elsewhere, its place is given up, and its claim to it from the new port
// is taken.
TEST_F(Viewer, AConnectionNamedFromAnotherPortOfItsAddressEndsOnlyOnceThePartnerFallsSilent) {
  join();
  const auto claim = [&](Remote& from, uint32_t id) {
    from.send(&D::send_receiving, address, false, id, a.endpoint, peer.make_cookie(from.endpoint),
              peer.swarm_id().first<16>(), ClubRequest{0, {0, {}}});
  };
  const auto acknowledge = [&](Remote& from, uint32_t id) {
    from.send(&D::send_ack, address, id, 0, ClubRequest{0, {0, {}}});
  };
  claim(a, 7);
  ASSERT_EQ(peer.pacer()->upload_count(), 1U);

  // Without the id, the new port is as much a stranger as any other address; with it, too, while
  // the partner goes on.
  Remote echo(network, a.host, VirtualPeer::kPort + 1);
  echo.send(&D::send_not_receiving, address, kOwnClub, 8);
  acknowledge(echo, 8);
  claim(echo, 10);
  EXPECT_THAT(echo.take(kNotUploading), ElementsAre(Ends(0, 8, 7), Ends(0, 10, 5)));
  for (int round = 0; round < 60; ++round) {
    if (round % 5 == 0) acknowledge(a, 7);
    acknowledge(echo, 7);
    echo.send(&D::send_not_receiving, address, kOwnClub, 7);
    network.run_for(100ms);
  }
  claim(echo, 11);
  EXPECT_THAT(echo.take(kNotUploading), ElementsAre(Ends(0, 11, 5)));
  EXPECT_THAT(a.take(kNotUploading), IsEmpty());
  EXPECT_EQ(peer.pacer()->upload_count(), 1U);

  // A word from the partner's own endpoint after the naming makes that naming void, however long
  // the endpoint is silent then; a naming after its silence counts at once.
  acknowledge(echo, 7);
  network.run_for(10ms);
  acknowledge(a, 7);
  network.run_for(1500ms);
  EXPECT_THAT(a.take(kNotUploading), IsEmpty());
  acknowledge(echo, 7);
  network.run_for(100ms);
  EXPECT_THAT(a.take(kNotUploading), ElementsAre(Ends(0, 7, 9)));
  EXPECT_EQ(peer.pacer()->upload_count(), 0U);

  const struct {
    const char* says;
    std::function<void(Remote&, uint32_t)> say;
  } cases[] = {
      {"not_receiving",
       [&](Remote& from, uint32_t id) {
         from.send(&D::send_not_receiving, address, kOwnClub, id);
       }},
      {"ack", acknowledge},
  };
  uint32_t id = 20;
  Remote* partner = &a;
  claim(*partner, id);
  std::deque<Remote> moves;
  for (const auto& [says, say] : cases) {
    SCOPED_TRACE(says);
    acknowledge(*partner, id);
    network.run_for(200ms);
    Remote& moved = moves.emplace_back(network, a.host, VirtualPeer::kPort + 2 + moves.size());
    say(moved, id);
    network.run_for(700ms);
    claim(moved, id + 1);
    EXPECT_THAT(moved.take(kNotUploading), ElementsAre(Ends(0, id + 1, 5)));
    EXPECT_THAT(partner->take(kNotUploading), IsEmpty());
    network.run_for(300ms);
    EXPECT_THAT(partner->take(kNotUploading), ElementsAre(Ends(0, id, 9)));
    EXPECT_EQ(peer.pacer()->upload_count(), 0U);
    claim(moved, ++id);
    EXPECT_THAT(moved.take(kNotUploading), IsEmpty());
    EXPECT_EQ(peer.pacer()->upload_count(), 1U);
    partner = &moved;
  }
}

// Twelve offers from one address, each claiming another member, hold one download between them:
// the honest uploaders stay.
TEST_F(Viewer, OneAddressHasOneDownloadWhateverItClaimsToBe) {
  join();
  add_uploader(a, kOwnClub);
  add_uploader(b, kOwnClub);
  Remote& stranger = add_remote();
  for (uint16_t port = 1; port <= 12; ++port) {
    stranger.send(&D::send_request_receiving, address, kOwnClub, endpoint("192.0.2.1", port), 0us,
                  peer.make_cookie(stranger.endpoint), Cookie{});
  }
  EXPECT_THAT(stranger.take(kReceiving), SizeIs(12));
  EXPECT_THAT(stranger.take(kNotReceiving), SizeIs(11));
  EXPECT_THAT(a.take(kNotReceiving), IsEmpty());
  EXPECT_THAT(b.take(kNotReceiving), IsEmpty());
  EXPECT_EQ(peer.download_peer_count(), 3U);
}

// Fifty pongs from one address, each claiming another member, make one candidate. So the search
// that wants two uploaders and two members to upload to takes the honest member as well.
TEST_F(Viewer, OneAddressIsOneCandidateWhateverItClaimsToBe) {
  join();
  introduce(a, kOwnClub);
  introduce(b, kOwnClub);
  a.send(&D::send_pong, address, kOwnClub, false, a.endpoint, a.host->time(), Cookie{});
  for (uint16_t port = 1; port <= 50; ++port) {
    b.send(&D::send_pong, address, kOwnClub, false, endpoint("192.0.2.1", port), b.host->time(),
           Cookie{});
  }
  network.run_for(800ms);
  for (Remote* member : {&a, &b}) {
    EXPECT_THAT(member->take(kReceiving), SizeIs(1));
    EXPECT_THAT(member->take(kRequestReceiving), SizeIs(1));
  }
  EXPECT_EQ(peer.download_peer_count(), 2U);
}

// A search takes pongs only from where it pinged: a stranger's would fill it with members that need
// not exist. A translator may answer from another port of the address that was listed, but an
// address has no more places than were pinged there.
TEST_F(Viewer, TakesPongsOnlyFromWhereItPinged) {
  join();
  std::vector<Endpoint> proposed;
  subject.host->on_send = [&](ByteSpan datagram, const Endpoint& to) {
    if (MessageCode{datagram.front()} == kReceiving) proposed.push_back(to);
  };
  const auto pong = [&](const Endpoint& from) {
    network.forge(ByteWriter()
                      .u8(static_cast<uint8_t>(kPong))
                      .u32(kProtocolVersion)
                      .u8(kOwnClub)
                      .u8(0)
                      .bytes(EncodedEndpoint(endpoint("203.0.113.1", from.port())))
                      .u32(0)
                      .bytes(Bytes(3 + sizeof(Cookie))),
                  from, address);
  };
  introduce(a, kOwnClub);
  const Address translator = a.endpoint.address();
  for (const Endpoint& from :
       {b.endpoint, Endpoint(translator, 6001), Endpoint(translator, 6002)}) {
    pong(from);
  }
  network.run_for(800ms);
  EXPECT_THAT(proposed, ElementsAre(Endpoint(translator, 6001)));
}

// The address that first answers for a member holds its candidate until the search ends: pongs
// in its name from other addresses that the search pinged, one or many, do not draw the proposal
// away.
TEST(Peer, AMemberKeepsItsCandidateAgainstPongsInItsName) {
  for (const size_t forger_count : {1, 50}) {
    PeerRig rig(PeerRig::kViewer);
    Remote& member = rig.add_remote();
    std::vector<Remote*> forgers;
    for (size_t i = 0; i < forger_count; ++i) forgers.push_back(&rig.add_remote());
    rig.join();
    size_t won = 0;
    for (int search = 0; search < 20; ++search) {
      rig.introduce(member, kOtherClub);
      for (const Remote* forger : forgers) rig.introduce(*forger, kOtherClub);
      member.send(&D::send_pong, rig.address, kOtherClub, false, member.endpoint,
                  member.host->time(), Cookie{});
      for (Remote* forger : forgers) {
        forger->send(&D::send_pong, rig.address, kOtherClub, false, member.endpoint,
                     forger->host->time(), Cookie{});
      }
      rig.network.run_for(800ms);
      // Whoever was proposed to ends it, and so starts the next search.
      std::vector<std::pair<Remote*, Bytes>> proposals;
      for (Remote* forger : forgers) {
        for (const Bytes& proposal : forger->take(kReceiving))
          proposals.emplace_back(forger, proposal);
      }
      const auto to_member = member.take(kReceiving);
      won += !to_member.empty();
      for (const Bytes& proposal : to_member) proposals.emplace_back(&member, proposal);
      ASSERT_THAT(proposals, SizeIs(1)) << forger_count << " " << search;
      const auto& [proposed, proposal] = proposals.front();
      proposed->send(&D::send_not_uploading, rig.address, kOtherClub,
                     ByteReader(ByteSpan(proposal).subspan(1)).u32(), NotUploadingReason::kStopped);
    }
    EXPECT_EQ(won, 20U) << forger_count;
  }
}

TEST_F(Viewer, KeepsThreeMembersToUploadToAndFourToDownloadFrom) {
  join();
  size_t dropped_uploads = 0;
  size_t dropped_downloads = 0;
  std::vector<Remote*> members;
  add_downloader(a, 100);
  for (uint32_t id = 1; id <= 5; ++id) {
    Remote& member = *members.emplace_back(&add_remote());
    add_downloader(member, id, /*in_club=*/true);
    for (const Cookie& cookie : {Cookie{}, peer.make_cookie(member.endpoint)}) {
      member.send(&D::send_request_receiving, address, kOwnClub, member.endpoint, 0us, cookie,
                  Cookie{});
    }
    EXPECT_THAT(member.take(kReceiving), SizeIs(1));
    EXPECT_THAT(member.take(kNotUploading), IsEmpty());
    EXPECT_THAT(member.take(kNotReceiving), IsEmpty());
  }
  for (Remote* member : members) {
    dropped_uploads += member->take(kNotUploading).size();
    dropped_downloads += member->take(kNotReceiving).size();
  }
  EXPECT_EQ(dropped_uploads, 2U);
  EXPECT_EQ(dropped_downloads, 1U);
  EXPECT_EQ(peer.pacer()->upload_count(), 4U);
  EXPECT_EQ(peer.download_peer_count(), 4U);
}

// A member that reconnects leaves room for itself; the others in the club stay.
TEST_F(Viewer, AReconnectEndsOnlyThePartnerItReplaces) {
  join();
  Remote& c = add_remote();
  uint32_t next_id = 1;
  std::map<const Remote*, uint32_t> ids;
  for (Remote* member : {&a, &b, &c}) add_downloader(*member, ids[member] = next_id++, true);
  size_t replaced = 0;
  size_t innocents_ended = 0;
  for (int run = 0; run < 60; ++run) {
    const uint32_t old_id = std::exchange(ids[&a], next_id++);
    add_downloader(a, ids[&a], true);
    const auto ends = a.take(kNotUploading);
    replaced += ends.size() == 1 && ends[0] == to_bytes(ByteWriter().u8(0).u32(old_id).u8(5));
    for (Remote* innocent : {&b, &c}) {
      if (innocent->take(kNotUploading).empty()) continue;
      ++innocents_ended;
      add_downloader(*innocent, ids[innocent] = next_id++, true);
    }
  }
  EXPECT_EQ(replaced, 60U);
  EXPECT_EQ(innocents_ended, 0U);
  EXPECT_EQ(peer.pacer()->upload_count(), 3U);
}

TEST_F(Viewer, SilentConnectionsTimeOut) {
  join();
  const uint32_t unanswered = add_uploader(a, 1);
  const uint32_t established = add_uploader(b, 2);
  b.send(&D::send_keep_up, address, 2, established, 1);
  const Microseconds kept_up = peer.time();
  add_downloader(b, 7);
  // The first was proposed 800 ms before the second.
  network.run_for(400ms);
  EXPECT_EQ(peer.download_peer_count(), 2U);
  EXPECT_THAT(a.take(kReceiving), SizeIs(2));
  const LogCapture log;
  g_debugLoggingEnabled = true;
  network.run_for(100ms);
  g_debugLoggingEnabled = false;
  EXPECT_THAT(a.take(kNotReceiving), ElementsAre(Ends(1, unanswered)));
  EXPECT_THAT(b.take(kNotReceiving), ElementsAre(Ends(2, established)));
  EXPECT_EQ(log.count(safe_format(
                "sending not receiving to %d (last receive time = %u microseconds, kill all = 0)",
                b.endpoint, kept_up.count())),
            1U);
  network.run_for(3500ms);
  EXPECT_THAT(b.take(kNotUploading), IsEmpty());
  network.run_for(100ms);
  EXPECT_THAT(b.take(kNotUploading), ElementsAre(Ends(0, 7, 9)));
}

TEST_F(Viewer, AConnectionListensOnlyToItsOwnAddress) {
  join();
  const uint32_t id = add_uploader(a, kOtherClub);
  add_downloader(a, 7);
  b.send(&D::send_not_uploading, address, kOtherClub, id, NotUploadingReason::kStopped);
  b.send(&D::send_keep_up, address, kOtherClub, id, 1000);
  send_packet(b, id, 1000, packet(31));
  b.send(&D::send_not_receiving, address, kOwnClub, 7);
  b.send(&D::send_ack, address, 7, 0, ClubRequest());
  EXPECT_THAT(b.take(kNotReceiving), ElementsAre(Ends(kOtherClub, id), Ends(kOtherClub, id)));
  EXPECT_THAT(b.take(kNotUploading), ElementsAre(Ends(0, 7, 7)));
  EXPECT_EQ(peer.download_peer_count(), 1U);
  EXPECT_EQ(peer.pacer()->upload_count(), 1U);

  a.send(&D::send_not_uploading, address, kOtherClub, id, NotUploadingReason::kStopped);
  a.send(&D::send_not_receiving, address, kOwnClub, 7);
  EXPECT_EQ(peer.download_peer_count(), 0U);
  EXPECT_EQ(peer.pacer()->upload_count(), 0U);
}

TEST(Peer, ADownloadEndsJustBeyondItsLimits) {
  const struct {
    int club;
    uint32_t sequence;
    Microseconds late_by;
    bool survives;
  } cases[] = {{1, 20, 0us, true},      {1, 1, 200000us, true}, {1, 21, 0us, false},
               {1, 1, 200001us, false}, {0, 1, 400000us, true}, {0, 1, 400001us, false}};
  // The second clock is just inside the window in which times unwrap, until it has run a little.
  for (const Microseconds clock : {1h + 0us, 1h + Microseconds(1 << 30) - 10ms}) {
    for (const auto& [club, sequence, late_by, survives] : cases) {
      PeerRig rig(PeerRig::kViewer);
      Remote& uploader = rig.add_remote(clock);
      rig.join();
      const uint32_t id = rig.add_uploader(uploader, club);
      rig.network.run_for(50ms);
      uploader.send(&D::send_payload, rig.address, uploader.host->time() - late_by, id, sequence,
                    packet(30 + club));
      EXPECT_EQ(uploader.take(kNotReceiving).empty(), survives)
          << clock.count() << " " << club << " " << sequence << " " << late_by.count();
      EXPECT_GT(rig.peer.bytes_received(), 0U);
    }
  }
}

TEST_F(Viewer, AcknowledgesAndForwardsGenuinePacketsOnly) {
  join();
  const uint32_t id = add_uploader(a, kOwnClub);
  send_packet(a, id, 1, packet(30));
  add_downloader(b, 7);
  a.take(kAck);

  Bytes forged = packet(42);
  forged.back() ^= 1;
  const BatchSign::SignKey foreign_key(counting_bytes<32>(1));
  send_packet(a, id, 2, forged);
  send_packet(a, id, 3, sign({record_payload(0us, "x")}, kEpoch + 1, 42, foreign_key).front());
  send_packet(a, id, 4, sign({Bytes()}, kEpoch, 37).front());
  send_packet(a, id, 5, packet(48));
  EXPECT_THAT(a.take(kAck),
              ElementsAre(Is(ByteWriter().u32(id).u32(5).u32(kEpoch).u32(36).u8(0x1F))));
  network.run_for(300ms);
  const auto forwarded = b.take(kPayload);
  ASSERT_THAT(forwarded, SizeIs(1));
  EXPECT_EQ(to_bytes(ByteSpan(forwarded[0]).subspan(12)), packet(48));
}

// A pong makes this peer propose a download to whichever address it came from, and anyone may forge
// one from a victim. Until the uploader sends on the connection, the proposal is all that it draws,
// however much of its club is played meanwhile.
TEST_F(Viewer, AcknowledgesADownloadOnlyOnceItsUploaderHasSentOnIt) {
  join();
  const uint32_t id = add_uploader(a, kOtherClub);
  for (uint32_t number = 31; number < 31 + 6 * 20; number += 6) {
    send_packet(b, 1, number, packet(number));
  }
  peer.packets_skipped({1});
  network.run_for(1s);
  EXPECT_THAT(a.take(kAck), IsEmpty());
  EXPECT_THAT(a.take(kReceiving), SizeIs(2));
  EXPECT_GT(peer.bytes_received(), 0U);

  a.send(&D::send_keep_up, address, kOtherClub, id, 1);
  EXPECT_THAT(a.take(kAck), SizeIs(1));
  send_packet(b, 1, 31 + 6 * 20, packet(31 + 6 * 20));
  EXPECT_THAT(a.take(kAck), SizeIs(1));
}

// However many numbers are given up, each uploader of their clubs hears of it once.
TEST_F(Viewer, AcknowledgesASkipOnceToEachUploaderConcerned) {
  join();
  const uint32_t from_a = add_uploader(a, 1);
  const uint32_t from_b = add_uploader(b, 2);
  a.send(&D::send_keep_up, address, 1, from_a, 1);
  b.send(&D::send_keep_up, address, 2, from_b, 1);
  std::vector<uint32_t> many(65536);
  std::iota(many.begin(), many.end(), 30);
  const struct {
    std::vector<uint32_t> skipped;
    size_t to_a;
    size_t to_b;
  } cases[] = {{{7, 8, 13}, 1, 1}, {{7, 13}, 1, 0}, {many, 1, 1}};
  for (const auto& [skipped, to_a, to_b] : cases) {
    a.take(kAck);
    b.take(kAck);
    peer.packets_skipped(skipped);
    EXPECT_EQ(a.take(kAck).size(), to_a) << skipped.size();
    EXPECT_EQ(b.take(kAck).size(), to_b) << skipped.size();
  }
  EXPECT_EQ(subject.reports->skips, 3);
}

TEST_F(Viewer, SpreadsTheProofOfANewerEpoch) {
  join();
  const uint32_t id = add_uploader(a, kOwnClub);
  add_downloader(b, 7);
  b.send(&D::send_prove_it, address, 0, 7);
  EXPECT_THAT(b.take(kGetHip), ElementsAre(Bytes()));

  for (uint32_t epoch : {kEpoch, kEpoch, kEpoch - 1})
    b.send(&D::send_get_hip, address, header_of(epoch));
  EXPECT_THAT(a.take(kGetHip), ElementsAre(header_of(kEpoch)));
  // Only a connection may ask, or anyone could aim the answer at whomever it likes.
  a.send(&D::send_keep_up, address, kOwnClub, id, 1);
  Remote& stranger = add_remote();
  for (Remote* asker : {&a, &stranger}) asker->send(&D::send_prove_it, address, 0, id);
  EXPECT_THAT(a.take(kGetHip), ElementsAre(header_of(kEpoch)));
  EXPECT_THAT(stranger.take(kGetHip), IsEmpty());
  send_packet(b, 1, 1, packet(30, kEpoch - 1));
  EXPECT_THAT(b.take(kGetHip), ElementsAre(header_of(kEpoch)));
  EXPECT_EQ(peer.bytes_received(), 0U);

  b.send(&D::send_ack, address, 7, 0, ClubRequest{kEpoch, {}});
  b.send(&D::send_ack, address, 7, 0, ClubRequest{kEpoch + 1, {}});
  EXPECT_THAT(b.take(kProveIt), ElementsAre(Ends(0, 7)));
}

// Anyone may have recorded a packet of an earlier run, and send it again in a victim's name: the
// header that it draws is an answer like any other.
TEST_F(Viewer, AnswersPacketsOfAnEarlierRunLikeAnyOtherRequest) {
  join();
  b.send(&D::send_get_hip, address, header_of(kEpoch));
  for (uint32_t sequence = 1; sequence <= 100; ++sequence) {
    send_packet(a, 1, sequence, packet(30, kEpoch - 1));
  }
  EXPECT_EQ(a.take(kGetHip).size(), AnswerLimiter::kBurst);
  network.run_for(AnswerLimiter::kPeriod);
  send_packet(a, 1, 101, packet(30, kEpoch - 1));
  EXPECT_THAT(a.take(kGetHip), ElementsAre(header_of(kEpoch)));
}

// A pong proves nothing of the address that it comes from. Pongs and requests for the header in
// a victim's name make this peer propose downloads to the victim, and must draw no header there.
TEST_F(Viewer, ProvesItsEpochOnlyToAddressesThatProvedThemselves) {
  join();
  b.send(&D::send_get_hip, address, header_of(kEpoch));
  Remote& victim = add_remote();
  std::map<MessageCode, size_t> drawn;
  size_t bytes_drawn = 0;
  subject.host->on_send = [&](ByteSpan datagram, const Endpoint& to) {
    if (to != victim.endpoint) return;
    ++drawn[MessageCode{datagram.front()}];
    bytes_drawn += datagram.size();
  };
  for (Microseconds sent{}; sent < 10s; sent += 10ms) {
    if (sent % 200ms == 0us) {
      introduce(victim, kOtherClub);
      victim.send(&D::send_pong, address, kOtherClub, false, victim.endpoint, victim.host->time(),
                  Cookie{});
    }
    victim.send(&D::send_prove_it, address, kOtherClub, 1);
    network.run_for(10ms);
  }
  EXPECT_EQ(victim.take(kGetHip).size(), 0U) << bytes_drawn << " bytes in " << drawn[kReceiving]
                                             << " proposals and " << drawn[kGetHip] << " headers";

  // Once the uploader sends on the connection, whose id only its address was told, it may ask.
  network.run_for(1300ms);
  victim.take(kReceiving);
  const uint32_t id = add_uploader(victim, kOtherClub);
  victim.send(&D::send_prove_it, address, kOtherClub, id);
  EXPECT_THAT(victim.take(kGetHip), IsEmpty());
  victim.send(&D::send_keep_up, address, kOtherClub, id, 1);
  victim.send(&D::send_prove_it, address, kOtherClub, id);
  EXPECT_THAT(victim.take(kGetHip), ElementsAre(header_of(kEpoch)));
}

TEST_F(Source, TakesItsEpochFromTheWallClockAndLeavesOnlyForANewerOne) {
  join();
  const uint32_t epoch = peer.pacer()->position();
  EXPECT_NEAR(epoch, std::time(nullptr), 100);
  PeerRig restarted(kSource);
  restarted.join();
  EXPECT_GT(restarted.peer.pacer()->position(), epoch);

  tracker.send(&D::send, address, Bytes{6});
  a.send(&D::send_get_hip, address, header_of(epoch));
  EXPECT_FALSE(peer.stopped());
  a.send(&D::send_get_hip, address, header_of(epoch + 1));
  EXPECT_EQ(subject.reports->left, 1);
}

TEST_F(Source, CutsEachRunIntoEvenSlicesBehindItsRate) {
  peer.add_stream_message(Bytes(5, 'x'));
  join();
  for (int club = 0; club < kClubCount; ++club) add_downloader(a, 1 + club, false, club);

  // The sizes of the payloads of one run.
  BatchVerifier verifier(test_key().verify_key());
  uint32_t next_number = 30;
  uint16_t rate_code = 0;
  const auto pump = [&](size_t bytes) {
    peer.add_stream_message(Bytes(bytes - RecordHeader::kSize, 'x'));
    network.run_for(750ms);
    std::map<uint32_t, Bytes> payloads;
    for (const Bytes& datagram : a.take(kPayload)) {
      EXPECT_LE(datagram.size(), 12U + 1222);
      const auto verified =
          verifier.verify(ByteSpan(datagram).subspan(12), BatchVerifier::Form::kPacket).value();
      payloads[verified.packet_number] = to_bytes(verified.payload);
    }
    std::vector<size_t> sizes;
    for (const auto& [number, payload] : payloads) {
      ByteReader reader(payload);
      const PacketPrefix prefix = PacketPrefix::read(reader);
      EXPECT_EQ(number, next_number++);
      EXPECT_EQ(prefix.starts_record, sizes.empty());
      rate_code = prefix.rate.code;
      sizes.push_back(reader.remaining());
    }
    return sizes;
  };
  EXPECT_THAT(pump(1144), ElementsAre(1144));
  EXPECT_EQ(rate_code, 1387);
  EXPECT_THAT(pump(1145), ElementsAre(572, 573));
  const LogCapture log;
  peer.add_stream_message(Bytes(1 << 24, 'x'));
  EXPECT_EQ(log.count("ERROR"), 1U);
  const std::vector<size_t> sizes = pump(62500);
  EXPECT_EQ(std::ranges::count(sizes, 1059), 40);
  EXPECT_EQ(std::ranges::count(sizes, 1060), 19);
  // From 236 packets a second toward 4: 4 + 232 * 0.25^0.25.
  pump(100);
  EXPECT_NEAR(EncodedFineNumber{rate_code}.value(), 168.1, 0.2);
}

}  // namespace
}  // namespace kelo
