#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <sstream>

#include "base/FileDescriptor.h"
#include "logging/AsyncLogger.h"
#include "logging/BufferLogger.h"
#include "logging/LoggerLogger.h"
#include "net/HTTPRequest.h"
#include "net/LogglyLogger.h"
#include "support/HTTPListener.h"
#include "support/Loopback.h"

namespace kelo {
namespace {

using namespace std::string_literals;
using enum HTTPResponse::Progress;
using testing::ElementsAre;

// A name server on the loopback address, in place of the sandbox's own for as long as it exists,
// which every lookup of a name that the hosts file lacks asks.
class NameServer {
 public:
  enum class Answer {
    // None: a lookup waits for as long as the resolver allows, here beyond a request's time limit.
    kNone,
    // The loopback address, after a pause.
    kLoopback,
    // Too long for a datagram, so the resolver asks again over TCP, where the server takes the
    // connection and says nothing. The resolver then waits for ever, whatever it was told.
    kTruncated,
    // At once, that the name does not exist, or that the server failed.
    kNoSuchName,
    kServerFailure,
  };
  static constexpr auto kResolverPatience = 15s;
  using Clock = std::chrono::steady_clock;

  // From the recovery on, the server answers as `after` says, without a pause; what it holds stays
  // held.
  explicit NameServer(Answer answer, Microseconds pause = 0s,
                      Clock::time_point recovery = Clock::time_point::max(),
                      Answer after = Answer::kLoopback)
      : answer_(answer), pause_(pause), recovery_(recovery), after_(after) {
    // A sanitizer may start a thread of its own along with the process's first.
    std::thread([] {}).join();
    threads_ = thread_count();
    const Endpoint address = loopback(53);
    if (::bind(datagrams_.get(), address.data(), address.size()) != 0 ||
        ::bind(stream_.get(), address.data(), address.size()) != 0 ||
        ::listen(stream_.get(), SOMAXCONN) != 0) {
      throw std::system_error(errno, std::system_category(), "bind");
    }
    write_file(directory_ / "resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 timeout:" +
                                               std::to_string(kResolverPatience.count()) + "\n");
    if (::mount((directory_ / "resolv.conf").c_str(), kResolverSettings, nullptr, MS_BIND,
                nullptr) != 0) {
      throw std::system_error(errno, std::system_category(), "mount");
    }
    thread_ = std::thread([this] { _serve(); });
  }
  // Resets the connections that it held, and waits for the lookups that it left hanging to end:
  // were the process to end in the middle of theirs, the resolver's memory would be reported lost.
  ~NameServer() {
    ::umount(kResolverSettings);
    ::shutdown(datagrams_.get(), SHUT_RDWR);
    thread_.join();
    let_go();
    EXPECT_TRUE(eventually([this] { return thread_count() <= threads_; }, 2 * kResolverPatience))
        << "lookups still hang once their name server has gone";
  }

  size_t queries() const { return queries_; }
  // When it first said that the name fails, if it has.
  std::optional<Clock::time_point> first_failure() const {
    std::lock_guard lock(mutex_);
    return first_failure_;
  }
  // Resets the connections that it holds, which ends the lookups that wait on them.
  void let_go() const { ::shutdown(stream_.get(), SHUT_RDWR); }

 private:
  static constexpr const char* kResolverSettings = "/etc/resolv.conf";
  static constexpr size_t kHeaderSize = 12;

  void _serve() {
    std::array<uint8_t, 512> query{};
    Endpoint client;
    for (socklen_t size = client.capacity();; size = client.capacity()) {
      const ssize_t received =
          ::recvfrom(datagrams_.get(), query.data(), query.size(), 0, client.data(), &size);
      if (received <= 0) return;
      ++queries_;
      const bool recovered = Clock::now() >= recovery_;
      const Answer answer = recovered ? after_ : answer_;
      if (answer == Answer::kNone) continue;
      if (!recovered) std::this_thread::sleep_for(pause_);
      const Bytes reply = _reply(answer, {query.data(), static_cast<size_t>(received)});
      ::sendto(datagrams_.get(), reply.data(), reply.size(), 0, client.data(), size);
      if (answer == Answer::kNoSuchName || answer == Answer::kServerFailure) {
        std::lock_guard lock(mutex_);
        if (!first_failure_) first_failure_ = Clock::now();
      }
    }
  }

  // The query's own header and question, then, for an address query answered in full, the
  // loopback address.
  static Bytes _reply(Answer answer, ByteSpan query) {
    size_t end = kHeaderSize;
    while (end < query.size() && query[end] != 0) end += query[end] + 1;
    end += 1 + 4;
    if (end > query.size()) return {};
    const bool address_query = query[end - 4] == 0 && query[end - 3] == 1;
    const bool answered = answer == Answer::kLoopback && address_query;
    Bytes reply(query.begin(), query.begin() + static_cast<ptrdiff_t>(end));
    reply[2] = answer == Answer::kTruncated ? 0x83 : 0x81;  // An answer, perhaps truncated.
    // Recursion available, and the outcome.
    reply[3] = answer == Answer::kNoSuchName      ? 0x83
               : answer == Answer::kServerFailure ? 0x82
                                                  : 0x80;
    const std::array<uint8_t, 6> counts = {0, 1, 0, answered ? uint8_t{1} : uint8_t{0}, 0, 0};
    std::copy(counts.begin(), counts.end(), reply.begin() + 4);
    std::fill(reply.begin() + 10, reply.begin() + 12, 0);
    if (answered) {
      const uint8_t record[] = {0xC0, kHeaderSize, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
      reply.insert(reply.end(), std::begin(record), std::end(record));
    }
    return reply;
  }

  const Answer answer_;
  const Microseconds pause_;
  const Clock::time_point recovery_;
  const Answer after_;
  const FileDescriptor datagrams_{::socket(AF_INET, SOCK_DGRAM, 0)};
  const FileDescriptor stream_{::socket(AF_INET, SOCK_STREAM, 0)};
  const TemporaryDirectory directory_;
  std::atomic<size_t> queries_ = 0;
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> first_failure_;
  size_t threads_ = 0;
  std::thread thread_;
};

// Whether each of the process's descriptors connected to the port is closed when a child starts.
std::vector<bool> closed_on_exec_when_connected_to(uint16_t port) {
  std::vector<bool> closed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int descriptor = std::stoi(entry.path().filename());
    Endpoint peer;
    socklen_t size = peer.capacity();
    if (::getpeername(descriptor, peer.data(), &size) == 0 && peer == loopback(port)) {
      closed.push_back(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC);
    }
  }
  return closed;
}

TEST(HTTPResponse, ParsesTheSameWholeOrByteByByte) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string text;
    HTTPResponse::Progress progress;
    std::string body{};
  } cases[] = {
      {ok + "Content-Length: 0\r\n\r\n", kComplete},
      {ok + "Content-Length: 2\r\nContent-Length: 9\r\n\r\nab", kComplete, "ab"},
      {ok + "Content-Length: 3\r\n\r\nab", kIncomplete, "ab"},
      {chunked + "4;x=y\r\nWiki\r\nA\r\n0123456789\r\n0\r\n", kComplete, "Wiki0123456789"},
      {ok + "Server: x\r\n\r\n", kMalformed},
      {ok + "content-length: 0\r\n\r\n", kMalformed},
      {ok + "Content-Length: 0\r\nEmpty: \r\n\r\n", kMalformed},
      {ok + "Content-Length: 0\r\nTight:x\r\n\r\n", kMalformed},
      {ok + "Content-Length: 0\r\n: x\r\n\r\n", kMalformed},
      {"HTTP/1.1 200\r\n\r\n", kMalformed},
  };
  for (const auto& expected : cases) {
    for (size_t step : {size_t{1}, expected.text.size()}) {
      HTTPResponse response;
      auto progress = kIncomplete;
      for (size_t at = 0; at < expected.text.size() && progress == kIncomplete; at += step) {
        progress = response.feed(expected.text.substr(at, step));
      }
      EXPECT_EQ(progress, expected.progress) << expected.text;
      EXPECT_EQ(response.body(), expected.body) << expected.text;
    }
  }
}

// A bound holds however the bytes are cut: a response that would end beyond it fails as soon as
// that is certain.
TEST(HTTPResponse, EndsAtItsBounds) {
  constexpr size_t kHead = HTTPResponse::kMaxHeadSize;
  constexpr size_t kBody = HTTPResponse::kMaxBodySize;
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const auto head_of_size = [&ok](size_t size) {
    const std::string start = ok + "Content-Length: 0\r\nX: ";
    return start + std::string(size - start.size() - 4, 'x') + "\r\n\r\n";
  };
  // One chunk and the last one, whose line ends with the body's last byte. The first chunk's size
  // takes five hexadecimal digits.
  const auto chunks_of_size = [&chunked](size_t size) {
    const size_t data = size - (5 + 2) - 2 - 3;
    std::ostringstream size_line;
    size_line << std::hex << data << "\r\n";
    return chunked + size_line.str() + std::string(data, 'c') + "\r\n0\r\n";
  };
  // Their data alone would stay within the bound.
  std::string endless_chunks = chunked;
  while (endless_chunks.size() <= chunked.size() + kBody) {
    endless_chunks += "3e8\r\n" + std::string(1000, 'c') + "\r\n";
  }
  const struct {
    std::string text;
    HTTPResponse::Progress progress;
  } cases[] = {
      {head_of_size(kHead), kComplete},
      {head_of_size(kHead + 1), kTooLarge},
      {ok + std::string(kHead, 'x'), kTooLarge},
      {ok + "Content-Length: 1048576\r\n\r\n" + std::string(kBody, 'b'), kComplete},
      {ok + "Content-Length: 1048577\r\n\r\n", kTooLarge},
      {ok + "Content-Length: 99999999999\r\n\r\n", kTooLarge},
      {chunks_of_size(kBody), kComplete},
      {chunks_of_size(kBody + 1), kTooLarge},
      {endless_chunks, kTooLarge},
      {chunked + "ffffffffffffffff\r\nabcdef\r\n0\r\n", kTooLarge},
      {chunked + "ffffffffffffffec\r\nabcdef\r\n0\r\n", kTooLarge},
  };
  for (const auto& expected : cases) {
    for (size_t step : {size_t{1}, expected.text.size()}) {
      HTTPResponse response;
      auto progress = kIncomplete;
      for (size_t at = 0; at < expected.text.size() && progress == kIncomplete; at += step) {
        progress = response.feed(std::string_view(expected.text).substr(at, step));
      }
      EXPECT_EQ(progress, expected.progress) << expected.text.substr(0, 80);
    }
  }
}

// Bytes that come one at a time are searched once each, not again with every read.
TEST(HTTPResponse, FindsTheEndOfTheHeadInOnePass) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
  while (head.size() < HTTPResponse::kMaxHeadSize - 8) head += "X: y\r\n";
  head += "\r\n";
  HTTPResponse response;
  auto progress = kIncomplete;
  EXPECT_LT(processor_time_taken([&] {
              for (const char& byte : head) progress = response.feed({&byte, 1});
            }),
            100ms);
  EXPECT_EQ(progress, kComplete);
}

TEST(HTTPRequest, SendsExactlyItsHeadersAndReadsTheAnswer) {
  const std::string body(3000, 'b');
  HTTPListener listener(8080, "HTTP/1.1 404 Not Found\r\nContent-Length: 3000\r\n\r\n" + body);
  HTTPRequest("localhost", 8080, "GET", "/a?b", "text/plain").wait();
  HTTPRequest post("127.0.0.1", 8080, "POST", "/c", "text/plain", "x\0y"s);
  post.wait();
  EXPECT_THAT(listener.requests.items(),
              ElementsAre("GET /a?b HTTP/1.1\r\nHost: localhost\r\n\r\n",
                          "POST /c HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                          "Content-Length: 3\r\n\r\nx\0y"s));
  EXPECT_TRUE(post.is_complete());
  EXPECT_FALSE(post.error());
  EXPECT_EQ(post.status(), 404);
  EXPECT_EQ(post.body(), body);
}

TEST(HTTPRequest, EachFailureHasItsError) {
  const auto error_of = [](uint16_t port) {
    HTTPRequest request("127.0.0.1", port, "GET", "/", "");
    request.wait();
    EXPECT_FALSE(request.is_complete());
    return request.error();
  };
  const HTTPListener malformed(8081, "HTTP/1.1 200 OK\r\n\r\n");
  const HTTPListener cut_short(8082, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab");
  const HTTPListener silent(8083, "");
  const Microseconds taken = time_taken([&] {
    EXPECT_EQ(error_of(8080), boost::asio::error::connection_refused);
    EXPECT_EQ(error_of(8081), boost::system::errc::protocol_error);
    EXPECT_EQ(error_of(8082), boost::asio::error::eof);
    HTTPRequest cancelled("127.0.0.1", 8083, "GET", "/", "");
    silent.requests.wait_for(1);
    EXPECT_THAT(closed_on_exec_when_connected_to(8083), ElementsAre(true));
    cancelled.cancel();
    EXPECT_FALSE(cancelled.error());
    EXPECT_EQ(error_of(8083), boost::system::errc::timed_out);
  });
  EXPECT_GE(taken, 10s);
  EXPECT_LT(taken, 19s);
}

// A lookup that outlasts its request is left behind, and its answer, when it comes, goes nowhere.
TEST(HTTPRequest, NameResolutionIsWithinTheTimeLimit) {
  const NameServer name_server(NameServer::Answer::kNone);
  const size_t threads = thread_count();
  auto posted = std::async(std::launch::async, time_taken, [] {
    LogglyLogger("logs.example", "t", "").log(LogLevel::kError, "unheard");
  });
  EXPECT_LT(time_taken([] { HTTPRequest("on-air.example", 80, "GET", "/", ""); }), 1s);
  ErrorCode error;
  const Microseconds waited = time_taken([&error] {
    HTTPRequest request("on-air.example", 80, "GET", "/", "");
    request.wait();
    error = request.error();
  });
  EXPECT_EQ(error, boost::system::errc::timed_out);
  for (const Microseconds taken : {waited, posted.get()}) {
    EXPECT_GE(taken, 10s);
    EXPECT_LT(taken, 11s);
  }
  EXPECT_TRUE(
      eventually([&] { return thread_count() == threads; }, 2 * NameServer::kResolverPatience));
}

// A lookup that never ends holds up the requests for its host until their time limits, and no
// other lookup of that host is started meanwhile.
TEST(HTTPRequest, LookupsThatNeverEndLeaveOneThreadBehind) {
  const NameServer name_server(NameServer::Answer::kTruncated);
  const size_t threads = thread_count();
  std::vector<std::unique_ptr<HTTPRequest>> requests;
  for (int i = 0; i < 50; ++i) {
    requests.push_back(std::make_unique<HTTPRequest>("stalled.example", 80, "GET", "/", ""));
  }
  requests.clear();
  HTTPRequest request("stalled.example", 80, "GET", "/", "");
  EXPECT_LT(time_taken([&request] { request.wait(); }), 11s);
  EXPECT_EQ(request.error(), boost::system::errc::timed_out);
  EXPECT_LE(thread_count(), threads + 1);
  EXPECT_EQ(name_server.queries(), 1U);
}

// A lookup that has outlasted a request's limit holds back no new one, so that requests go through
// again within a limit of the name server's recovery, however many lookups the stall left behind.
TEST(HTTPRequest, AStalledLookupHoldsBackNoNewOnePastItsLimit) {
  constexpr auto kStall = 25s;
  const auto recovery = NameServer::Clock::now() + kStall;
  const NameServer name_server(NameServer::Answer::kTruncated, 0s, recovery);
  const HTTPListener listener(8080);
  const size_t threads = thread_count();
  size_t most_threads = threads;
  bool complete = false;
  while (!complete && NameServer::Clock::now() < recovery + 20s) {
    HTTPRequest request("stalled.example", 8080, "GET", "/", "");
    request.wait();
    complete = request.is_complete();
    most_threads = std::max(most_threads, thread_count());
  }
  const auto resumed = NameServer::Clock::now();
  EXPECT_TRUE(complete);
  EXPECT_LT(resumed - recovery, 12s);
  EXPECT_EQ(listener.requests.items().size(), 1U);
  EXPECT_LE(most_threads, threads + HTTPRequest::kMaxLookupsOfAHost);
}

// Lookups that never end are left behind up to a bound, past which a request fails at once
// without starting another.
TEST(HTTPRequest, PastTheBoundOfLookupsLeftBehindARequestFailsAtOnce) {
  const NameServer name_server(NameServer::Answer::kTruncated);
  const size_t threads = thread_count();
  std::vector<std::unique_ptr<HTTPRequest>> requests;
  for (size_t i = 0; i < HTTPRequest::kMaxLookups; ++i) {
    requests.push_back(std::make_unique<HTTPRequest>("stalled" + std::to_string(i) + ".example", 80,
                                                     "GET", "/", ""));
  }
  EXPECT_TRUE(eventually([&] { return name_server.queries() == HTTPRequest::kMaxLookups; }));
  requests.clear();
  HTTPRequest request("another.example", 80, "GET", "/", "");
  EXPECT_LT(time_taken([&request] { request.wait(); }), 1s);
  EXPECT_EQ(request.error(), boost::system::errc::resource_unavailable_try_again);
  EXPECT_EQ(thread_count(), threads + HTTPRequest::kMaxLookups);
  EXPECT_EQ(name_server.queries(), HTTPRequest::kMaxLookups);
}

// Requests that find a lookup of their host on its way take its answer.
TEST(HTTPRequest, RequestsForAHostShareItsLookup) {
  const NameServer name_server(NameServer::Answer::kLoopback, 500ms);
  const HTTPListener listener(8080);
  std::vector<std::unique_ptr<HTTPRequest>> requests;
  for (int i = 0; i < 3; ++i) {
    requests.push_back(std::make_unique<HTTPRequest>("slow.example", 8080, "GET", "/", ""));
  }
  for (const auto& request : requests) {
    request->wait();
    EXPECT_TRUE(request->is_complete()) << request->error().message();
  }
  EXPECT_EQ(listener.requests.items().size(), 3U);
  EXPECT_EQ(name_server.queries(), 1U);
}

// An answer that comes after a request's limit serves the requests that still wait for one of that
// host, and is kept for those that come after it, which then need not wait.
TEST(HTTPRequest, ALateAnswerServesTheRequestsThatComeAfterIt) {
  constexpr auto kPause = 11s;
  const NameServer name_server(NameServer::Answer::kLoopback, kPause);
  const HTTPListener listener(8080);
  const auto start = NameServer::Clock::now();
  std::vector<Microseconds> ends;
  while (ends.size() < 3 && NameServer::Clock::now() < start + 2 * kPause + 5s) {
    HTTPRequest request("late.example", 8080, "GET", "/", "");
    request.wait();
    if (request.is_complete()) {
      ends.push_back(std::chrono::duration_cast<Microseconds>(NameServer::Clock::now() - start));
    }
  }
  ASSERT_EQ(ends.size(), 3U);
  EXPECT_LT(ends.back(), kPause + 2s);
  EXPECT_EQ(listener.requests.items().size(), 3U);
  EXPECT_EQ(name_server.queries(), 2U);
}

// An answer in time ends what a late one left kept, even one that says the name fails: the requests
// after it fail as the name server says, rather than go on to the old address.
TEST(HTTPRequest, AFailureInTimeEndsAKeptLateAnswer) {
  constexpr auto kPause = 11s;
  for (const auto& [failure, error] :
       {std::pair{NameServer::Answer::kNoSuchName, ErrorCode(boost::asio::error::host_not_found)},
        {NameServer::Answer::kServerFailure,
         ErrorCode(boost::asio::error::host_not_found_try_again)}}) {
    const auto start = NameServer::Clock::now();
    // The lookup that the first request left behind is answered late; the next one, in time.
    const NameServer name_server(NameServer::Answer::kLoopback, kPause, start + kPause - 500ms,
                                 failure);
    const HTTPListener listener(8080);
    size_t served = 0;
    std::vector<ErrorCode> after_the_failure;
    while (NameServer::Clock::now() < start + kPause + 10s) {
      const auto failed = name_server.first_failure();
      if (failed && NameServer::Clock::now() >= *failed + 3s) break;
      const bool late = failed && NameServer::Clock::now() >= *failed + 1s;
      HTTPRequest request("late.example", 8080, "GET", "/", "");
      request.wait();
      if (late) {
        after_the_failure.push_back(request.error());
      } else if (request.is_complete()) {
        ++served;
      }
      std::this_thread::sleep_for(100ms);
    }
    // The late answer served.
    EXPECT_GE(served, 1U);
    EXPECT_GE(after_the_failure.size(), 5U);
    EXPECT_THAT(after_the_failure, testing::Each(error));
  }
}

// However the server means to go on, the request ends at a bound, long before its time limit.
TEST(HTTPRequest, FailsOnAResponseBeyondItsBounds) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const HTTPListener endless_head(8080, ok, "Server: endless\r\n");
  const HTTPListener endless_body(8081, ok + "Content-Length: 99999999999\r\n\r\n",
                                  std::string(1024, 'b'));
  const HTTPListener endless_chunks(8082, ok + "Transfer-Encoding: chunked\r\n\r\n",
                                    "400\r\n" + std::string(1024, 'c') + "\r\n");
  for (const uint16_t port : {8080, 8081, 8082}) {
    HTTPRequest request("127.0.0.1", port, "GET", "/", "");
    EXPECT_LT(time_taken([&] { request.wait(); }), 1s) << port;
    EXPECT_EQ(request.error(), boost::system::errc::message_size) << port;
    EXPECT_FALSE(request.is_complete()) << port;
  }
}

TEST(LogglyLogger, PostsEachBatchUnderItsTagAndNothingWithoutItsSettings) {
  HTTPListener service(80);
  for (const auto& [host, token] : {std::pair{"localhost", ""}, {"", "t"}, {"localhost", "t"}}) {
    BufferLogger chain(
        std::make_shared<AsyncLogger>(std::make_shared<LogglyLogger>(host, token, "tag")), 1h, 512);
    chain.log(LogLevel::kError, "one");
    chain.log(LogLevel::kWarning, "two");
  }
  EXPECT_THAT(service.requests.items(),
              ElementsAre("POST /inputs/t HTTP/1.1\r\nHost: localhost\r\n"
                          "Content-Type: text/plain\r\nContent-Length: 11\r\n\r\ntag\none\ntwo"));
}

// Hands each line on and records what became of it.
struct Watched : Logger {
  explicit Watched(std::shared_ptr<Logger> logger) : next(std::move(logger)) {}
  void log(LogLevel level, std::string_view line) override { deliver(level, line); }
  Delivery deliver(LogLevel level, std::string_view line) override {
    const Delivery delivery = next->deliver(level, line);
    deliveries.add(delivery);
    return delivery;
  }
  const std::shared_ptr<Logger> next;
  Collected<Delivery> deliveries;
};

// A post that finds no room for a lookup leaves its lines queued, and they go once there is room.
TEST(LogglyLogger, APostWithNoRoomForALookupKeepsItsLinesUntilThereIsRoom) {
  using enum Logger::Delivery;
  NameServer name_server(NameServer::Answer::kTruncated);
  const HTTPListener service(80);
  std::vector<std::unique_ptr<HTTPRequest>> requests;
  for (size_t i = 0; i < HTTPRequest::kMaxLookups; ++i) {
    requests.push_back(std::make_unique<HTTPRequest>("stalled" + std::to_string(i) + ".example", 80,
                                                     "GET", "/", ""));
  }
  ASSERT_TRUE(eventually([&] { return name_server.queries() == HTTPRequest::kMaxLookups; }));
  requests.clear();
  const auto poster =
      std::make_shared<Watched>(std::make_shared<LogglyLogger>("localhost", "t", ""));
  const auto console = std::make_shared<RecordingLogger>();
  LoggerLogger chain(console, std::make_shared<AsyncLogger>(poster, AsyncLogger::kEndingLimit, 1s));
  for (const char* batch : {"one", "two\nthree"}) chain.log(LogLevel::kError, batch);
  EXPECT_THAT(poster->deliveries.wait_for(1), ElementsAre(kRefused));
  name_server.let_go();
  const auto posts = service.requests.wait_for(2);
  ASSERT_EQ(posts.size(), 2U) << testing::PrintToString(posts);
  EXPECT_THAT(posts[0], testing::EndsWith("\r\n\r\none"));
  EXPECT_THAT(posts[1], testing::EndsWith("\r\n\r\ntwo\nthree"));
  chain.end(Logger::Clock::now() + 1s);
  EXPECT_EQ(console->items().size(), 2U);
  EXPECT_THAT(poster->deliveries.items(), ElementsAre(kRefused, kPassed, kPassed));
}

// A post that the service answers with a server error is lost, and the note after it counts its
// lines; it is not tried again.
TEST(LogglyLogger, TheLinesOfAPostAnsweredWithAServerErrorAreCounted) {
  using enum Logger::Delivery;
  for (const char* answer : {"500 Internal Server Error", "503 Service Unavailable"}) {
    SCOPED_TRACE(answer);
    const auto poster =
        std::make_shared<Watched>(std::make_shared<LogglyLogger>("localhost", "t", ""));
    AsyncLogger chain(poster, AsyncLogger::kEndingLimit, 200ms);
    std::vector<std::string> failing;
    {
      const HTTPListener service(80, "HTTP/1.1 "s + answer + "\r\nContent-Length: 0\r\n\r\n");
      chain.log(LogLevel::kError, "one\ntwo");
      EXPECT_THAT(poster->deliveries.wait_for(1), ElementsAre(kLost));
      failing = service.requests.items();
    }
    const HTTPListener service(80);
    chain.log(LogLevel::kError, "three");
    const auto posts = service.requests.wait_for(2);
    EXPECT_EQ(chain.end(Logger::Clock::now() + 1s), 0U);
    ASSERT_EQ(failing.size(), 1U);
    EXPECT_THAT(failing[0], testing::EndsWith("\r\n\r\none\ntwo"));
    ASSERT_EQ(posts.size(), 2U);
    EXPECT_THAT(posts[0],
                testing::EndsWith(" dropped 2 lines that could not be passed on in time"));
    EXPECT_THAT(posts[1], testing::EndsWith("\r\n\r\nthree"));
  }
}

// Every line of a post that could not be sent is counted among those dropped.
TEST(LogglyLogger, TheLinesOfAPostThatCouldNotBeSentAreCounted) {
  const auto console = std::make_shared<RecordingLogger>();
  LoggerLogger chain(console, std::make_shared<AsyncLogger>(
                                  std::make_shared<LogglyLogger>("localhost", "t", ""), 1s));
  for (const char* batch : {"one\ntwo", "three"}) chain.log(LogLevel::kError, batch);
  chain.end(Logger::Clock::now() + 1s);
  EXPECT_THAT(console->items().back(),
              testing::Pair(LogLevel::kWarning,
                            testing::EndsWith(" dropped 3 lines that could not be passed on "
                                              "before the end")));
}

// Ending the chain, or letting go of it unended, waits for one limit in all, whatever is queued; a
// line that comes after the end is dropped.
TEST(LogglyLogger, TheChainEndsWithinItsLimitWhateverIsQueued) {
  constexpr auto kLimit = 1s;
  const HTTPListener silent(80, "");
  const auto queue_three = [&kLimit] {
    auto chain =
        std::make_shared<AsyncLogger>(std::make_shared<LogglyLogger>("localhost", "t", ""), kLimit);
    for (const char* line : {"one", "two", "three"}) chain->log(LogLevel::kError, line);
    return chain;
  };
  auto let_go = queue_three();
  auto ended = queue_three();
  for (const Microseconds taken : {time_taken([&let_go] { let_go.reset(); }), time_taken([&] {
                                     ended->end(Logger::Clock::now() + kLimit);
                                   })}) {
    EXPECT_GE(taken, kLimit - 100ms);
    EXPECT_LT(taken, kLimit + 500ms);
  }
  const size_t posts = silent.requests.items().size();
  ended->log(LogLevel::kError, "late");
  EXPECT_LT(time_taken([&ended] { ended.reset(); }), 100ms);
  EXPECT_EQ(silent.requests.items().size(), posts);
}

// An ending that leaves lines queued says how many to the loggers beside the remote one, which
// hold nothing back.
TEST(LogglyLogger, AnEndingThatDropsLinesSaysHowManyBesideIt) {
  constexpr auto kLimit = 1s;
  const HTTPListener silent(80, "");
  const auto console = std::make_shared<RecordingLogger>();
  LoggerLogger chain(console, std::make_shared<AsyncLogger>(
                                  std::make_shared<LogglyLogger>("localhost", "t", ""), kLimit));
  for (const char* batch : {"posted", "one\ntwo", "three"}) chain.log(LogLevel::kError, batch);
  silent.requests.wait_for(1);
  chain.end(Logger::Clock::now() + kLimit);
  EXPECT_THAT(
      console->items(),
      ElementsAre(
          testing::Pair(LogLevel::kError, "posted"), testing::Pair(LogLevel::kError, "one\ntwo"),
          testing::Pair(LogLevel::kError, "three"),
          testing::Pair(LogLevel::kWarning, testing::EndsWith(" dropped 3 lines that could not be "
                                                              "passed on before the end"))));
  EXPECT_EQ(silent.requests.items().size(), 1U);
}

}  // namespace
}  // namespace kelo
