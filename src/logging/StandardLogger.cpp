#include "logging/StandardLogger.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "base/Time.h"

namespace kelo {
namespace {

using Clock = std::chrono::steady_clock;

// How often a line looks whether the host's stream has come free.
constexpr auto kStreamLockPoll = 100us;

// The lock of each stream keeps the lines of the engine's threads whole where one write does not,
// as on a full pipe, which takes a long line in parts. Only the console's own writes take it, and
// they take it before the host's stream. A forked child, which has only the thread that forked,
// makes it anew, as the C library does with its streams' locks.
struct Stream {
  std::mutex mutex;
  // A non-blocking console took the last line in part and no more of it: its rest is dropped, and
  // the line is ended before anything else is written after it.
  bool cut = false;
};

struct Console {
  Console() { pthread_atfork(nullptr, nullptr, &Console::_after_fork_in_child); }

  static void _after_fork_in_child();

  Stream out;
  Stream error;
};

// Never destroyed: engine threads may log until the process is gone.
Console& g_console = *new Console;

void Console::_after_fork_in_child() {
  new (&g_console.out.mutex) std::mutex;
  new (&g_console.error.mutex) std::mutex;
}

// How the descriptor takes a write. It is looked at for each line: the host may change it.
struct Sink {
  int descriptor;
  bool nonblocking;
  bool regular_file;  // Takes every write at once.

  bool may_wait() const { return !nonblocking && !regular_file; }
};

Sink sink_of(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  struct stat status {};
  return {descriptor, flags != -1 && (flags & O_NONBLOCK) != 0,
          ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)};
}

// An error or a hang-up counts as room: the write then reports it.
bool has_room_by(int descriptor, Clock::time_point deadline) {
  pollfd wanted{descriptor, POLLOUT, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int ready = ::poll(&wanted, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    return ready != 0;
  }
}

// Writes what the console takes by the deadline and gives back the rest, without ever waiting in a
// write: a descriptor that may wait is given only what it has room for at once, PIPE_BUF bytes at
// most, which a pipe with room takes whole.
std::string_view write_by(const Sink& sink, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
    if (sink.may_wait() && !has_room_by(sink.descriptor, deadline)) break;
    const size_t size = sink.may_wait() ? std::min<size_t>(text.size(), PIPE_BUF) : text.size();
    const ssize_t written = ::write(sink.descriptor, text.data(), size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN && has_room_by(sink.descriptor, deadline)) continue;
    if (written <= 0) break;
    text.remove_prefix(static_cast<size_t>(written));
  }
  return text;
}

// Only a signal is waited out; any other failure drops what is left.
void write_all(int descriptor, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(descriptor, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// A host thread may hold its stream while it waits on the console itself, for ever.
bool lock_by(std::FILE* stream, Clock::time_point deadline) {
  while (::ftrylockfile(stream) != 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStreamLockPoll);
  }
  return true;
}

// What the host holds in its stream's buffer goes in one write once the console has room for it.
// On a console that may wait, more than PIPE_BUF bytes, which a pipe with room may not take at
// once, stay the host's to flush: a flush that waited would hold the host's stream. Call with the
// stream locked.
bool flush_by(std::FILE* stream, const Sink& sink, Clock::time_point deadline) {
  const size_t pending = __fpending(stream);
  if (pending == 0) return true;
  if (sink.may_wait() && pending > PIPE_BUF) return false;
  if (!sink.regular_file && !has_room_by(sink.descriptor, deadline)) return false;
  return ::fflush_unlocked(stream) == 0;
}

void write_line(Stream& stream, int descriptor, std::FILE* host_stream, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  std::string_view rest = text;
  std::lock_guard lock(stream.mutex);
  const Sink sink = sink_of(descriptor);
  const Clock::time_point deadline = Clock::now() + StandardLogger::kStreamHoldLimit;
  // A non-blocking console is never waited for: when it is full, a line is dropped whole, as the
  // host's text is, or cut short where it stops taking it.
  const Clock::time_point room_by = sink.nonblocking ? Clock::now() : deadline;
  // The host's writes wait while the host's stream is held, so it is taken once the console has
  // room, and then mostly held only for writes that do not wait.
  if (sink.may_wait()) has_room_by(descriptor, deadline);
  const bool locked = lock_by(host_stream, deadline);
  if (stream.cut) stream.cut = !write_by(sink, "\n", room_by).empty();
  if (!stream.cut && (!locked || flush_by(host_stream, sink, room_by))) {
    rest = write_by(sink, rest, room_by);
  }
  if (locked) ::funlockfile(host_stream);
  if (rest.empty()) return;
  if (!sink.nonblocking) {
    // Past the host's stream, so that a console that never drains holds up only this thread.
    write_all(descriptor, rest);
  } else if (rest.size() != text.size()) {
    stream.cut = true;
  }
}

}  // namespace

void write_line(std::FILE* stream, std::string_view line) {
  std::fprintf(stream, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stream);
}

void StandardLogger::log(LogLevel level, std::string_view line) {
  if (level == LogLevel::kInfo) {
    write_line(g_console.out, STDOUT_FILENO, stdout, line);
  } else {
    write_line(g_console.error, STDERR_FILENO, stderr, line);
  }
}

}  // namespace kelo
