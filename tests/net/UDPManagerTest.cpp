#include "net/UDPManager.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <future>
#include <set>
#include <thread>

#include "support/Helpers.h"
#include "support/Loopback.h"

namespace kelo {
namespace {

using testing::ElementsAre;

// How far this process's wall clock is set from the system's.
std::atomic<std::chrono::nanoseconds> g_wallClockStep{};

// Steps the wall clock, as a change of the system's time would, and sets it right at the end.
class WallClockSteps {
 public:
  ~WallClockSteps() { g_wallClockStep = std::chrono::nanoseconds(0); }
  void step(std::chrono::nanoseconds by) { g_wallClockStep = g_wallClockStep.load() + by; }
};

}  // namespace
}  // namespace kelo

// Stands in for the C library's clock reading, through which every clock of the process reads.
extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock,
                                                                    timespec* time) noexcept {
  using Reading = int (*)(clockid_t, timespec*);
  static const auto real = reinterpret_cast<Reading>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int result = real(clock, time);
  if (result == 0 && clock == CLOCK_REALTIME) {
    const auto stepped = std::chrono::seconds(time->tv_sec) +
                         std::chrono::nanoseconds(time->tv_nsec) + kelo::g_wallClockStep.load();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(stepped);
    time->tv_sec = seconds.count();
    time->tv_nsec = (stepped - seconds).count();
  }
  return result;
}

namespace kelo {
namespace {

struct UDPManagerTest : testing::Test {
  UDPManagerTest() { sender.open_port(kSenderPort, nullptr, nullptr, {}); }

  UDPInterface::ReceiveCallback collect() {
    return [this](ByteSpan data, const Endpoint&, uint16_t) {
      received.add(std::string(text_of(data)));
    };
  }
  void send(std::string_view text, uint16_t port = kPort) {
    sender.send(bytes_of(text), kSenderPort, loopback(port));
  }

  static constexpr uint16_t kPort = 5000;
  static constexpr uint16_t kSenderPort = 5001;
  const Address group = endpoint("239.255.123.100", 0).address();
  LogCapture log;
  Collected<std::string> received;
  UDPManager sender;
  UDPManager manager;
};

TEST_F(UDPManagerTest, PortsOpenOnceAndReportTheSender) {
  Collected<std::pair<Endpoint, uint16_t>> senders;
  const auto note = [&](ByteSpan, const Endpoint& from, uint16_t to) { senders.add({from, to}); };
  EXPECT_TRUE(manager.open_port(kPort, note, nullptr, {}));
  EXPECT_FALSE(manager.open_port(kPort, collect(), nullptr, {}));
  EXPECT_EQ(log.count("ERROR"), 0U);
  EXPECT_FALSE(manager.open_port(kSenderPort, collect(), nullptr, {}));
  EXPECT_EQ(log.count("exception opening port 5001: "), 1U);
  EXPECT_THAT(manager.open_ports(), ElementsAre(kPort));

  send("hello");
  EXPECT_THAT(senders.wait_for(1), ElementsAre(std::pair(loopback(kSenderPort), kPort)));
  EXPECT_TRUE(manager.close_port(kPort));
  EXPECT_FALSE(manager.close_port(kPort));
  EXPECT_FALSE(manager.send(bytes_of("x"), kPort, loopback(kSenderPort)));
  EXPECT_TRUE(manager.local_address().is_unspecified());
  // Every open with a group probes, also one whose port is taken.
  EXPECT_FALSE(manager.open_port(kSenderPort, nullptr, nullptr, group));
  EXPECT_EQ(manager.local_address(), loopback(0).address());
}

TEST_F(UDPManagerTest, NeitherADatagramNorAThrowingCallbackStopsAPort) {
  const auto receive = [this](ByteSpan data, const Endpoint& from, uint16_t port) {
    if (text_of(data) == "throw") throw std::runtime_error("boom");
    collect()(data, from, port);
  };
  manager.open_port(kPort, receive, nullptr, {});
  const std::string largest(4096, 'x');
  for (const std::string& text : std::vector<std::string>{
           "", largest, largest + "x", std::string(65000, 'y'), "throw", "end"}) {
    send(text);
  }
  EXPECT_THAT(received.wait_for(3), ElementsAre("", largest, "end"));
  EXPECT_EQ(log.count("exception in udp manager worker thread: boom"), 1U);
}

TEST_F(UDPManagerTest, MulticastReachesBothManagersAndTheFirstGroupPortIsReported) {
  ASSERT_TRUE(manager.open_port(61616, collect(), nullptr, group));
  ASSERT_TRUE(sender.open_port(61616, collect(), nullptr, group));
  sender.send(bytes_of("all"), kSenderPort, {group, 61616});
  EXPECT_THAT(received.wait_for(2), ElementsAre("all", "all"));
  EXPECT_EQ(manager.local_address(), loopback(0).address());

  manager.open_port(61617, nullptr, nullptr, group);
  EXPECT_EQ(manager.multicast_endpoint(), Endpoint(group, 61616));
  manager.close_port(61616);
  EXPECT_EQ(manager.multicast_endpoint(), Endpoint(group, 61617));
  manager.close_port(61617);
  EXPECT_EQ(manager.multicast_endpoint(), g_anyEndpoint);
  EXPECT_FALSE(manager.open_port(61618, nullptr, nullptr, endpoint("ff02::1", 0).address()));
}

void forge(std::string_view text, const Endpoint& from, const Endpoint& to) {
  EXPECT_TRUE(send_forged(bytes_of(text), from, to)) << std::strerror(errno);
}

// What reaches a group's port must have been sent to the group, by this host or from one of its
// networks. Anyone may send to the port itself, and from any address.
TEST_F(UDPManagerTest, AGroupPortTakesOnlyTheGroupsDatagramsFromThisHostAndItsNetworks) {
  ASSERT_EQ(std::system("ip address add 10.9.0.1/24 dev lo"), 0);
  constexpr uint16_t kGroupPort = 61616;
  ASSERT_TRUE(manager.open_port(kGroupPort, collect(), nullptr, group));
  const Endpoint to_group(group, kGroupPort);
  const Endpoint to_port = loopback(kGroupPort);
  const Endpoint neighbour = endpoint("10.9.0.7", 7000);
  const Endpoint stranger = endpoint("10.66.6.6", 7000);
  // A network that has just been added is known within seconds.
  EXPECT_TRUE(eventually([&] {
    forge("neighbour", neighbour, to_group);
    return !received.items().empty();
  }));
  forge("stranger", stranger, to_group);
  forge("neighbour to the port", neighbour, to_port);
  forge("stranger to the port", stranger, to_port);
  sender.send(bytes_of("this host to the port"), kSenderPort, to_port);
  sender.send(bytes_of("this host"), kSenderPort, to_group);
  ASSERT_TRUE(eventually([&] { return std::ranges::count(received.items(), "this host") > 0; }));
  const std::vector<std::string> items = received.items();
  EXPECT_THAT(std::set<std::string>(items.begin(), items.end()),
              ElementsAre("neighbour", "this host"));
}

// Jobs that each send a slice of a stream to a port of their own manager, as a pacer does to a
// viewer on its host: the port is read only between them, and must keep up.
TEST_F(UDPManagerTest, APortKeepsUpWithSlicesSentByJobsOfItsOwnManager) {
  constexpr int kSlices = 20;
  constexpr int kSliceSends = 32;
  constexpr uint16_t kOwnSender = kPort + 2;
  manager.open_port(kPort, collect(), nullptr, {});
  manager.open_port(kOwnSender, nullptr, nullptr, {});
  const Bytes datagram(1144, 0x5A);
  std::function<void(int)> slice = [&](int left) {
    for (int i = 0; i < kSliceSends; ++i) manager.send(datagram, kOwnSender, loopback(kPort));
    if (left > 1) manager.schedule([&slice, left] { slice(left - 1); }, 0us);
  };
  manager.schedule([&] { slice(kSlices); }, 0us);
  EXPECT_EQ(received.wait_for(kSlices * kSliceSends).size(), size_t{kSlices * kSliceSends});
  manager.close_port(kPort);
  manager.close_port(kOwnSender);
}

// This process's datagram socket on the port, or -1.
int socket_on(uint16_t port) {
  for (int descriptor = 0; descriptor < 1024; ++descriptor) {
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    int type = 0;
    socklen_t type_size = sizeof(type);
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port &&
        ::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &type_size) == 0 &&
        type == SOCK_DGRAM) {
      return descriptor;
    }
  }
  return -1;
}

// A port that reports refusals by the host it sent to, as some systems do, reads one before the
// datagrams that wait behind it, and the port reads those on as it would without the refusal.
TEST_F(UDPManagerTest, AReadErrorDropsNoneOfTheDatagramsQueuedBehindIt) {
  manager.open_port(kPort, collect(), nullptr, {});
  const int own = socket_on(kPort);
  ASSERT_GE(own, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(own, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)), 0);

  // The thread is held while the refusal and the datagrams queue up.
  std::promise<void> held, released;
  manager.schedule(
      [&] {
        held.set_value();
        released.get_future().wait();
      },
      0us);
  held.get_future().wait();
  const Endpoint nobody = loopback(kPort + 9);
  ASSERT_EQ(::sendto(own, "?", 1, 0, nobody.data(), nobody.size()), 1);
  for (const char* text : {"one", "two", "three"}) send(text);
  EXPECT_TRUE(eventually([&] {
    int queued = 0;
    return ::ioctl(own, SIOCINQ, &queued) == 0 && queued > 0;
  }));
  std::this_thread::sleep_for(100ms);
  released.set_value();

  EXPECT_THAT(received.wait_for(3), ElementsAre("one", "two", "three"));
  EXPECT_EQ(log.count("read error: Connection refused"), 1U);
}

TEST_F(UDPManagerTest, JobsRunInOrderOfTheirDelays) {
  const Microseconds start = manager.time();
  for (const auto& [name, delay] :
       {std::pair{"never", Microseconds::max()}, {"late", 300ms}, {"first", Microseconds::min()}}) {
    manager.schedule([this, text = name] { received.add(text); }, delay);
  }
  manager.schedule([] { throw 1; }, 0us);
  EXPECT_THAT(received.wait_for(2), ElementsAre("first", "late"));
  EXPECT_GE(manager.time() - start, 300ms);
  EXPECT_EQ(log.count("unknown exception in udp manager worker thread"), 1U);
}

// Each release calls back in, which would deadlock under the manager's lock.
TEST_F(UDPManagerTest, CallbacksAreReleasedOutsideTheLock) {
  const auto calling_back = [this] {
    const std::shared_ptr<void> token(nullptr, [this](void*) {
      manager.open_ports();
      received.add("released");
    });
    return [token](auto...) {};
  };
  manager.open_port(kPort, calling_back(), nullptr, {});
  manager.open_port(kPort, calling_back(), nullptr, {});
  manager.open_port(kSenderPort, calling_back(), nullptr, {});
  manager.close_port(kPort);
  EXPECT_EQ(received.items().size(), 3U);
  manager.schedule(calling_back(), 0us);
  EXPECT_EQ(received.wait_for(4).size(), 4U);
}

TEST_F(UDPManagerTest, AReceiveOfAClosedSocketDoesNotReachTheReopenedPort) {
  const auto reopen = [this](auto...) {
    manager.close_port(kPort);
    manager.open_port(kPort, collect(), nullptr, {});
    send("new");
  };
  constexpr uint16_t kTrigger = 5002;
  manager.open_port(kPort, nullptr, nullptr, {});
  manager.open_port(kTrigger, reopen, nullptr, {});
  // Sent from the I/O thread, so that the port's second receive completes at once, but is handled
  // only after the trigger.
  manager.schedule(
      [this] {
        send("first");
        send("old");
        send("reopen", kTrigger);
      },
      0us);
  EXPECT_THAT(received.wait_for(1), ElementsAre("new"));
}

TEST_F(UDPManagerTest, AManagerMayBeReleasedByItsOwnCallback) {
  const size_t threads = thread_count();
  auto doomed = std::make_unique<UDPManager>();
  std::mutex mutex;
  {
    std::lock_guard opening(mutex);
    const auto release = [&](auto...) {
      std::lock_guard lock(mutex);
      doomed.reset();
    };
    doomed->open_port(kPort, release, nullptr, {});
  }
  send("go");
  EXPECT_TRUE(log.wait_for("exiting udp manager worker thread"));
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; }));
  EXPECT_TRUE(manager.open_port(kPort, nullptr, nullptr, {}));
}

// A forked child shares the manager's sockets and event queue with its parent. Whatever the child
// lets go of, the parent goes on hearing; the child opens and schedules nothing on the manager, and
// sends straight from its socket.
TEST_F(UDPManagerTest, WhatAForkedChildLetsGoOfLeavesItsParentHearing) {
  if (!kForksWhileThreadsAllocate) GTEST_SKIP() << "the allocator is not safe across a fork";
  constexpr int kRounds = 20;
  auto inherited = std::make_unique<UDPManager>();
  ASSERT_TRUE(inherited->open_port(kPort, collect(), nullptr, {}));
  const std::function<void(UDPManager&)> endings[] = {
      [](UDPManager& child) { child.close_port(kPort); },
      [](UDPManager& child) { child.interrupt(); },
      [](UDPManager& /*child*/) {},
  };
  size_t expected = 0;
  for (const auto& ending : endings) {
    const int status = in_a_child([&] {
      inherited->schedule([] {}, 0us);
      const bool opened = inherited->open_port(kPort + 2, nullptr, nullptr, {});
      const bool sent = inherited->send(bytes_of("child"), kPort, loopback(kPort));
      ending(*inherited);
      inherited.reset();
      return !opened && sent ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    for (int round = 0; round < kRounds; ++round) send("parent");
    expected += 1 + kRounds;
    EXPECT_EQ(received.wait_for(expected).size(), expected);
  }
  EXPECT_THAT(inherited->open_ports(), ElementsAre(kPort));
}

TEST_F(UDPManagerTest, ALongStallResetsEveryPortThoughSomeResetsThrow) {
  constexpr uint16_t kPorts = 8;
  for (uint16_t port = kPort + 2; port < kPort + 2 + kPorts; ++port) {
    manager.open_port(port, nullptr,
                      [this, port] {
                        received.add("reset");
                        if (port % 2 == 0) throw std::runtime_error("failed reset");
                      },
                      {});
  }
  manager.open_port(kPort, nullptr, nullptr, {});
  manager.schedule(
      [this] {
        received.add("stall");
        std::this_thread::sleep_for(5100ms);
      },
      1500ms);
  std::vector<std::string> expected(1 + kPorts, "reset");
  expected.front() = "stall";
  EXPECT_EQ(received.wait_for(expected.size()), expected);
  EXPECT_EQ(log.count("exception in udp manager worker thread: failed reset"), kPorts / 2);
}

// Readings of the wall clock are compared, but the checks keep their pace on the steady clock. The
// steps after the first are made on the I/O thread, in between two checks.
TEST_F(UDPManagerTest, AStepBackOfTheWallClockDoesNotBlindTheCheck) {
  WallClockSteps wall_clock;
  manager.open_port(kPort, nullptr,
                    [&] {
                      received.add("reset");
                      if (received.items().size() > 1) return;
                      wall_clock.step(-60s);
                      manager.schedule([&] { wall_clock.step(30s); }, 1500ms);
                    },
                    {});
  wall_clock.step(10s);
  EXPECT_THAT(received.wait_for(2), ElementsAre("reset", "reset"));
}

}  // namespace
}  // namespace kelo
