#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <condition_variable>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "logging/AsyncLogger.h"
#include "logging/BufferLogger.h"
#include "logging/FileLogger.h"
#include "logging/FilterLogger.h"
#include "logging/Log.h"
#include "logging/LoggerLogger.h"
#include "logging/StandardLogger.h"
#include "support/Helpers.h"

namespace kelo {
namespace {

using enum LogLevel;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::EndsWith;
using testing::MatchesRegex;
using testing::Pair;

TEST(SafeFormat, PrintsArgumentsByTypeAndGivesBackAFormatThatDoesNotFit) {
  EXPECT_EQ(safe_format("%d %hu %s 100%%", true, 70000, 1.5), "1 70000 1.5 100%");
  EXPECT_EQ(safe_format("%X", ByteArray<4>{{0, 10, 255, 16}}), "000AFF10");
  EXPECT_EQ(safe_format("%.3s", std::string_view("abcdef")), "abc");
  EXPECT_EQ(safe_format("%d and %d", 1), "%d and %d");
  EXPECT_EQ(safe_format("%d and %d", 1, 2, 3), "%d and %d");
  EXPECT_EQ(safe_format("50% done"), "50% done");
}

// As the chrono library's stream output writes spans of time.
TEST(SafeFormat, WritesTimesWithTheirUnitAndOneByteIntegersAsNumbers) {
  using namespace std::chrono;
  const std::pair<std::string, const char*> cases[] = {
      {safe_format("%u", 3600800000us), "3600800000 microseconds"},
      {safe_format("%u", 1us), "1 microsecond"},
      {safe_format("%d", -1s), "-1 second"},
      {safe_format("%u and %d", 250ms, -2s), "250 milliseconds and -2 seconds"},
      {safe_format("%u", 0ns), "0 nanoseconds"},
      {safe_format("%u", duration<double>(1.5)), "1.5 seconds"},
      {safe_format("%u %u", 1min, 2h), "1 minute 2 hours"},
      {safe_format("%u", days(2)), "2 [86400/1]seconds"},
      {safe_format("%d %d %u", uint8_t{65}, int8_t{-3}, 'A'), "65 -3 A"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(Log, LinesCarryTimeLevelAndPlaceAndDebugNeedsItsSwitch) {
  log_error("nobody listens yet");
  const LogCapture log;
  log_debug("dropped");
  log_info("%s", "a %d stays");
  const std::string line = std::to_string(__LINE__ - 1);
  g_debugLoggingEnabled = true;
  log_debug({"kept", "some/folder/Peer.pump.cpp", 12});
  g_debugLoggingEnabled = false;
  log_warning({"from a header", "rtmp/TCPServer.h", 3});
  log_error({"from a script", "main", 4});
  EXPECT_THAT(
      log.lines(),
      ElementsAre(MatchesRegex("[0-9]{10}\\.[0-9]{3} INFO LoggingTest:" + line + " a %d stays"),
                  EndsWith(" DEBUG Peer.pump:12 kept"),
                  EndsWith(" WARNING TCPServer:3 from a header"),
                  EndsWith(" ERROR main:4 from a script")));
}

TEST(Log, TheLoggerCanBeReplacedWhileOthersLog) {
  const auto sink = std::make_shared<RecordingLogger>();
  const auto replace = [&] { g_logger.store(std::make_shared<FilterLogger>(sink, kInfo)); };
  replace();
  auto writer = std::async(std::launch::async, [] {
    for (int i = 0; i < 2000; ++i) log_info("line");
  });
  while (writer.wait_for(0s) != std::future_status::ready) replace();
  g_logger.store(nullptr);
  EXPECT_EQ(sink->items().size(), 2000U);
}

TEST(StandardLogger, OnlyInfoGoesToStandardOutput) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  StandardLogger logger;
  for (LogLevel level : {kDebug, kInfo, kWarning, kError}) {
    logger.log(level, std::to_string(static_cast<int>(level)));
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "1\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "0\n2\n3\n");
}

// While a line waits for a full standard error, another goes to standard output.
TEST(StandardLogger, ALineForOneStreamDoesNotWaitForTheOther) {
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_NONBLOCK), 0);
  const int console = dup(STDERR_FILENO);
  dup2(pipe_ends[1], STDERR_FILENO);
  const std::string block(4096, 'x');
  while (write(STDERR_FILENO, block.data(), block.size()) > 0) {
  }
  fcntl(STDERR_FILENO, F_SETFL, 0);

  // Before the line waits: the capture flushes every stream.
  testing::internal::CaptureStdout();
  StandardLogger logger;
  auto held = std::async(std::launch::async, [&logger] { logger.log(kError, "held up"); });
  EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout);
  auto other = std::async(std::launch::async, [&logger] { logger.log(kInfo, "goes on"); });
  const auto status = other.wait_for(2s);
  char drained[1 << 16];
  while (held.wait_for(0s) != std::future_status::ready) {
    if (read(pipe_ends[0], drained, sizeof drained) < 0) std::this_thread::sleep_for(1ms);
  }
  other.wait();
  dup2(console, STDERR_FILENO);
  for (int descriptor : {console, pipe_ends[0], pipe_ends[1]}) close(descriptor);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "goes on\n");
  EXPECT_EQ(status, std::future_status::ready);
}

// A pipe takes a line longer than its atomic size in parts, as it drains; the lines of threads that
// write at once still come whole.
TEST(StandardLogger, LongLinesOfThreadsThatWriteAtOnceStayWholeOnAPipe) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const int console = dup(STDERR_FILENO);
  dup2(pipe_ends[1], STDERR_FILENO);
  close(pipe_ends[1]);
  constexpr size_t kLineSize = 100'000;
  constexpr int kLinesEach = 5;
  StandardLogger logger;
  std::vector<std::future<void>> writers;
  for (const char fill : {'a', 'b', 'c'}) {
    writers.push_back(std::async(std::launch::async, [&logger, fill] {
      for (int line = 0; line < kLinesEach; ++line) {
        logger.log(kError, std::string(kLineSize, fill));
      }
    }));
  }
  auto reading = std::async(std::launch::async, [reader = pipe_ends[0]] {
    std::string text;
    char chunk[4096];
    for (ssize_t size; (size = read(reader, chunk, sizeof chunk)) > 0;) text.append(chunk, size);
    return text;
  });
  for (auto& writer : writers) writer.wait();
  dup2(console, STDERR_FILENO);
  close(console);
  const std::string written = reading.get();
  close(pipe_ends[0]);
  std::vector<std::string> lines;
  std::istringstream text(written);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3U * kLinesEach);
  for (const std::string& line : lines) {
    EXPECT_EQ(line, std::string(kLineSize, line.front()));
  }
}

// A non-blocking pipe with room for one page takes a longer line in part. What is left of it never
// comes before the next line: it is finished, ended, or dropped whole.
TEST(StandardLogger, ALineThatAFullNonBlockingConsoleTakesInPartIsNotGluedToTheNext) {
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_NONBLOCK), 0);
  const int console = dup(STDERR_FILENO);
  dup2(pipe_ends[1], STDERR_FILENO);
  close(pipe_ends[1]);
  const std::string page = std::string(4095, 'x') + "\n";
  while (write(STDERR_FILENO, page.data(), page.size()) > 0) {
  }
  char drained[1 << 16];
  ASSERT_EQ(read(pipe_ends[0], drained, page.size()), ssize_t(page.size()));
  const auto drain = [&] {
    std::string text;
    for (ssize_t size; (size = read(pipe_ends[0], drained, sizeof drained)) > 0;) {
      text.append(drained, size);
    }
    return text;
  };
  StandardLogger logger;
  const std::string long_line(6000, 'a');
  logger.log(kError, long_line);
  std::string written = drain();
  logger.log(kError, "next");
  written += drain();
  dup2(console, STDERR_FILENO);
  close(console);
  close(pipe_ends[0]);

  std::vector<std::string> lines;
  std::istringstream text(written);
  for (std::string line; std::getline(text, line);) {
    if (line != page.substr(0, 4095)) lines.push_back(line);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "next");
  lines.pop_back();
  // The page that was free took the start of the long line, ended there.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(long_line.starts_with(lines[0]) && lines[0].size() < long_line.size())
      << lines[0].size();
}

TEST(FileLogger, RotatesAFullFileAndKeepsTheNewest) {
  const TemporaryDirectory folder;
  FileLogger logger(folder / "log", 4, 3);
  for (const char* line : {"a", "b", "c", "d", "e", "f", "g"}) logger.log(kInfo, line);
  EXPECT_THAT(folder.names(), ElementsAre("log", "log.1", "log.2"));
  EXPECT_EQ(read_file(folder / "log"), "g\n");
  EXPECT_EQ(read_file(folder / "log.1"), "e\nf\n");
  EXPECT_EQ(read_file(folder / "log.2"), "c\nd\n");
}

TEST(FileLogger, PadsNumbersAppendsAndSurvivesAMissingFolder) {
  const TemporaryDirectory folder;
  write_file(folder / "log", "old\n");
  FileLogger(folder / "log", 0, 5).log(kInfo, "new");
  EXPECT_EQ(read_file(folder / "log"), "old\nnew\n");

  FileLogger padded(folder / "log", 1, 11);
  for (int i = 0; i < 12; ++i) padded.log(kInfo, "line");
  EXPECT_THAT(folder.names(), testing::IsSupersetOf({"log.01", "log.10"}));
  EXPECT_EQ(folder.names().size(), 11U);

  const LogCapture log;
  FileLogger(folder / "missing/log", 1, 5).log(kError, "dropped");
  EXPECT_EQ(log.count("couldn't open " + folder / "missing/log" + " for logging"), 1U);
}

TEST(BufferLogger, FlushesBySizeByAgeAndAtTheEndWithTheHighestLevel) {
  const auto sink = std::make_shared<RecordingLogger>();
  {
    BufferLogger by_size(sink, 1h, 7);
    by_size.log(kError, "one");
    by_size.log(kWarning, "two");
    by_size.log(kWarning, "rest");
    BufferLogger by_age(sink, 0s, 512);
    by_age.log(kInfo, "overdue");
    by_age.log(kInfo, "too");
  }
  EXPECT_THAT(sink->items(), ElementsAre(Pair(kError, "one\ntwo"), Pair(kInfo, "overdue"),
                                         Pair(kInfo, "too"), Pair(kWarning, "rest")));
}

TEST(AsyncLogger, NeverWaitsForTheNextLoggerAndDrainsAtTheEnd) {
  struct Gate : Logger {
    void log(LogLevel /*level*/, std::string_view /*line*/) override { opened.wait(); }
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future();
  };
  const auto gate = std::make_shared<Gate>();
  const auto sink = std::make_shared<RecordingLogger>();
  {
    AsyncLogger logger(
        std::make_shared<LoggerLogger>(gate, std::make_shared<FilterLogger>(sink, kWarning)));
    for (LogLevel level : {kError, kInfo, kWarning}) logger.log(level, "line");
    EXPECT_TRUE(sink->items().empty());
    gate->open.set_value();
  }
  EXPECT_THAT(sink->items(), ElementsAre(Pair(kError, "line"), Pair(kWarning, "line")));
}

// A logger that takes no line until it is opened, and says when the first one has come.
struct Gate : Logger {
  void log(LogLevel /*level*/, std::string_view /*line*/) override {
    std::call_once(arrived, [this] { arrival.set_value(); });
    opened.wait();
  }
  std::once_flag arrived;
  std::promise<void> arrival;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future();
};

void keeps_the_newest_lines_within_its_bound(size_t lines_in_a_batch) {
  constexpr size_t kLines = 100'000;
  constexpr size_t kLineSize = 1000;
  const auto gate = std::make_shared<Gate>();
  const auto sink = std::make_shared<RecordingLogger>();
  const auto numbered = [lines_in_a_batch](size_t number) {
    std::string line = std::to_string(number);
    line.resize(kLineSize, '.');
    for (size_t at = 1; at < lines_in_a_batch; ++at) line[at * kLineSize / lines_in_a_batch] = '\n';
    return line;
  };
  {
    AsyncLogger logger(std::make_shared<LoggerLogger>(gate, sink));
    logger.log(kWarning, numbered(0));
    gate->arrival.get_future().wait();
    for (size_t number = 1; number < kLines; ++number) logger.log(kWarning, numbered(number));
    gate->open.set_value();
  }
  const auto items = sink->items();
  ASSERT_GE(items.size(), 3U);
  EXPECT_EQ(items[0].second, numbered(0));
  const size_t kept = items.size() - 2;
  EXPECT_LE(kept * kLineSize, size_t{1} << 20);
  EXPECT_GE(kept * kLineSize, size_t{1} << 19);
  const size_t dropped = (kLines - 1 - kept) * lines_in_a_batch;
  EXPECT_THAT(items[1], Pair(kWarning, EndsWith(" dropped " + std::to_string(dropped) +
                                                " lines that could not be passed on in time")));
  for (size_t at = 2; at < items.size(); ++at) {
    ASSERT_EQ(items[at].second, numbered(kLines - kept + at - 2)) << at;
  }
}

// While the next logger is stuck, a flood of lines keeps only the newest mebibyte queued. The
// first line passed on afterwards says how many lines went, a batch counting for those it holds.
TEST(AsyncLogger, KeepsTheNewestLinesWithinItsBoundAndSaysHowManyWent) {
  for (const size_t lines_in_a_batch : {1, 4}) {
    SCOPED_TRACE(lines_in_a_batch);
    keeps_the_newest_lines_within_its_bound(lines_in_a_batch);
  }
}

// A line too large for the bound costs no other line; the next line passed on counts it.
TEST(AsyncLogger, ALineLargerThanTheBoundGoesAlone) {
  constexpr size_t kLines = 299;
  const auto gate = std::make_shared<Gate>();
  const auto sink = std::make_shared<RecordingLogger>();
  const std::string line(1000, 'l');
  const std::string huge =
      std::string(AsyncLogger::kQueueLimit, 'h') + "\n" + std::string(1000, 'h');
  {
    AsyncLogger logger(std::make_shared<LoggerLogger>(gate, sink));
    logger.log(kWarning, "held");
    gate->arrival.get_future().wait();
    for (size_t number = 0; number < kLines; ++number) logger.log(kWarning, line);
    logger.log(kWarning, huge);
    logger.log(kWarning, "after");
    gate->open.set_value();
  }
  const auto items = sink->items();
  ASSERT_EQ(items.size(), kLines + 3);
  EXPECT_EQ(std::ranges::count(items, std::pair(kWarning, line)), kLines);
  EXPECT_THAT(
      items, testing::Contains(
                 Pair(kWarning, EndsWith(" dropped 2 lines that could not be passed on in time"))));
  EXPECT_EQ(items.back().second, "after");
}

// The short lines of a batch that a line too large for the queue would end are passed on, however
// many came before it; only the large line is dropped.
TEST(AsyncLogger, ShortLinesLoggedBeforeOneLargerThanTheBoundGetThrough) {
  const std::string huge(AsyncLogger::kQueueLimit * 3 / 2, 'h');
  for (const size_t shorts : {3, 20}) {
    SCOPED_TRACE(shorts);
    const auto gate = std::make_shared<Gate>();
    const auto sink = std::make_shared<RecordingLogger>();
    std::vector<std::string> lines;
    {
      BufferLogger chain(std::make_shared<AsyncLogger>(std::make_shared<LoggerLogger>(gate, sink)),
                         1h, 512);
      chain.log(kWarning, std::string(512, 'p'));
      gate->arrival.get_future().wait();
      for (size_t number = 0; number < shorts; ++number) {
        lines.push_back(safe_format("a short line, number %02u, of forty bytes", number));
        chain.log(kWarning, lines.back());
      }
      chain.log(kWarning, huge);
      chain.log(kWarning, "after");
      gate->open.set_value();
    }
    std::vector<std::string> arrived;
    for (const auto& [level, batch] : sink->items()) {
      std::istringstream pieces(batch);
      for (std::string line; std::getline(pieces, line);) arrived.push_back(line);
    }
    std::erase_if(arrived, [&lines](const std::string& line) {
      return std::ranges::find(lines, line) == lines.end();
    });
    EXPECT_EQ(arrived, lines);
    EXPECT_THAT(sink->items(), testing::Contains(Pair(
                                   kWarning, EndsWith(" dropped 1 lines that could not be passed "
                                                      "on in time"))));
    EXPECT_EQ(sink->items().back().second, "after");
  }
}

// Answers each line it is handed as its script says, and passes on what it says to pass.
struct Scripted : Logger {
  explicit Scripted(std::vector<Delivery> answers) : script(std::move(answers)) {}
  void log(LogLevel level, std::string_view line) override { deliver(level, line); }
  Delivery deliver(LogLevel /*level*/, std::string_view line) override {
    Delivery answer = Delivery::kPassed;
    {
      std::lock_guard lock(mutex);
      if (next < script.size()) answer = script[next++];
    }
    tries.add({Clock::now(), std::string(line)});
    if (answer == Delivery::kPassed) passed.add(std::string(line));
    return answer;
  }
  std::mutex mutex;
  const std::vector<Delivery> script;
  size_t next = 0;
  Collected<std::pair<Clock::time_point, std::string>> tries;
  Collected<std::string> passed;
};

// A line refused is tried again, and one lost is told of before the next; after either the next
// try waits for the pause. A note that does not get through is told again, with the lines after.
TEST(AsyncLogger, TriesARefusedLineAgainAndTellsOfALostOne) {
  using enum Logger::Delivery;
  constexpr auto kPause = 200ms;
  const auto next = std::make_shared<Scripted>(
      std::vector{kRefused, kLost, kRefused, kPassed, kLost, kPassed, kPassed});
  {
    AsyncLogger logger(next, 10s, kPause);
    for (const char* line : {"one", "two\nthree", "four", "five"}) logger.log(kWarning, line);
    next->passed.wait_for(4);
  }
  const auto note = [](size_t lines) {
    return EndsWith(" dropped " + std::to_string(lines) +
                    " lines that could not be passed on in time");
  };
  EXPECT_THAT(next->passed.items(), ElementsAre(note(1), note(2), "four", "five"));
  const auto tries = next->tries.items();
  std::vector<std::string> lines;
  for (const auto& [at, line] : tries) lines.push_back(line);
  EXPECT_THAT(lines,
              ElementsAre("one", "one", note(1), note(1), "two\nthree", note(2), "four", "five"));
  ASSERT_EQ(tries.size(), 8U);
  // A try and the one that it waits after: the pause runs from the start of that try, which may
  // have passed a note on first, and which the script sees a little later.
  for (const auto& [later, earlier] : {std::pair{1, 0}, {2, 1}, {3, 2}, {5, 3}}) {
    EXPECT_GE(tries.at(later).first - tries.at(earlier).first, kPause - 10ms) << later;
  }
  for (const size_t later : {4, 6, 7}) {
    EXPECT_LT(tries[later].first - tries[later - 1].first, kPause / 2) << later;
  }
}

// An ending that comes during the pause after a failure tries what is queued at once, and gives up
// on the first failure, counting what it leaves.
TEST(AsyncLogger, AnEndingTriesAtOnceAndGivesUpOnTheFirstFailure) {
  using enum Logger::Delivery;
  const auto note = EndsWith(" dropped 1 lines that could not be passed on in time");
  struct Case {
    std::vector<Logger::Delivery> answers;
    std::vector<testing::Matcher<std::string>> tried;
    size_t dropped;
  };
  for (const auto& [answers, tried, dropped] : {
           Case{{kLost}, {"one", note, "two", "three\nfour"}, 0},
           Case{{kLost, kRefused}, {"one", note}, 4},
           Case{{kLost, kPassed, kLost, kLost}, {"one", note, "two"}, 3},
       }) {
    SCOPED_TRACE(tried.size());
    const auto next = std::make_shared<Scripted>(answers);
    AsyncLogger logger(next, 10s, 10s);
    logger.log(kWarning, "one");
    next->tries.wait_for(1);
    for (const char* line : {"two", "three\nfour"}) logger.log(kWarning, line);
    size_t ended = 0;
    EXPECT_LT(time_taken([&] { ended = logger.end(Logger::Clock::now() + 10s); }), 1s);
    EXPECT_EQ(ended, dropped);
    std::vector<std::string> lines;
    for (const auto& [at, line] : next->tries.items()) lines.push_back(line);
    EXPECT_THAT(lines, ElementsAreArray(tried));
  }
}

// Whoever lets go of a chain ends it and waits for what it holds back; an engine thread that holds
// a copy may still log into it, and lets go of it last, at once.
TEST(AsyncLogger, TheOneWhoEndsAChainWaitsForItAndTheLastCopyGoesAtOnce) {
  const auto gate = std::make_shared<Gate>();
  const auto sink = std::make_shared<RecordingLogger>();
  std::shared_ptr<Logger> chain = std::make_shared<LoggerLogger>(std::make_shared<FilterLogger>(
      std::make_shared<BufferLogger>(
          std::make_shared<AsyncLogger>(std::make_shared<LoggerLogger>(gate, sink)), 1h, 512),
      kWarning));
  std::shared_ptr<Logger> copy = chain;
  chain->log(kError, "posted");
  chain->log(kWarning, "buffered");
  auto opener = std::async(std::launch::async, [&gate] {
    std::this_thread::sleep_for(200ms);
    gate->open.set_value();
  });
  const Microseconds ending = time_taken([&chain] {
    chain->end(Logger::Clock::now() + 5s);
    chain.reset();
  });
  EXPECT_GE(ending, 150ms);
  EXPECT_LT(ending, 5s);
  EXPECT_THAT(sink->items(), ElementsAre(Pair(kError, "posted\nbuffered")));
  copy->log(kError, "late");
  EXPECT_LT(time_taken([&copy] { copy.reset(); }), 100ms);
  EXPECT_EQ(sink->items().size(), 1U);
}

// A post that lasts until its ending's deadline, as one to a silent service does.
struct SilentService : Logger {
  void log(LogLevel /*level*/, std::string_view /*line*/) override {
    std::unique_lock lock(mutex);
    posting = true;
    changed.notify_all();
    changed.wait(lock, [this] { return deadline.has_value(); });
    while (Clock::now() < *deadline) changed.wait_until(lock, *deadline);
  }
  size_t end(Clock::time_point by) override {
    std::lock_guard lock(mutex);
    if (!deadline || by < *deadline) deadline = by;
    changed.notify_all();
    return 0;
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool posting = false;
  std::optional<Clock::time_point> deadline;
};

// As when a script's Ctrl-C cuts short the ending that it waits for.
TEST(AsyncLogger, AnEndingByAnEarlierDeadlineCutsShortTheOneUnderWay) {
  const auto service = std::make_shared<SilentService>();
  AsyncLogger logger(service);
  logger.log(kError, "posted");
  {
    std::unique_lock lock(service->mutex);
    service->changed.wait(lock, [&service] { return service->posting; });
  }
  auto first =
      std::async(std::launch::async, [&logger] { logger.end(Logger::Clock::now() + 10s); });
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
  EXPECT_LT(time_taken([&] {
              logger.end(Logger::Clock::now());
              first.wait();
            }),
            1s);
}

}  // namespace
}  // namespace kelo
