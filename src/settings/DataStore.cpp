#include "settings/DataStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include <boost/property_tree/json_parser.hpp>

#include "base/FileDescriptor.h"
#include "base/Time.h"
#include "logging/Log.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
namespace json = boost::property_tree::json_parser;
using boost::property_tree::ptree;

// The JSON writer copies bytes above 0x7F as they are, UTF-8 or not, while the stock reader rejects
// the whole file over one that is not. This encoding lets every byte that was written read back.
struct ByteTransparentEncoding : json::detail::utf8_utf8_encoding {
  template <typename Iterator, typename Sentinel, typename Emit, typename Fail>
  void transcode_codepoint(Iterator& position, Sentinel /*end*/, Emit emit, Fail fail) const {
    const char byte = *position;
    ++position;
    if (static_cast<unsigned char>(byte) < ' ') fail();
    emit(byte);
  }
};

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::system_category(), what);
}

// Every file is opened close-on-exec, so that a host's children never hold one.
FileDescriptor open_file(const fs::path& path, int flags) {
  return FileDescriptor(::open(path.c_str(), flags | O_CLOEXEC, 0666));
}

// What one store may wait for the file's lock in all: as long as a write in place may take, and
// far longer.
constexpr Microseconds kLockPatience = 2s;
constexpr auto kLockRetry = 1ms;

// A lock on an open file, waited for while there is patience left, and what it waited taken from
// that. It is given back explicitly rather than with the descriptor, which a child forked meanwhile
// shares and may keep.
class FileLock {
 public:
  FileLock(const FileDescriptor& file, int operation, Microseconds& patience)
      : descriptor_(file.get()) {
    const auto start = std::chrono::steady_clock::now();
    while (!(held_ = ::flock(descriptor_, operation | LOCK_NB) == 0)) {
      error_ = errno;
      if ((error_ != EWOULDBLOCK && error_ != EINTR) ||
          std::chrono::steady_clock::now() - start >= patience) {
        break;
      }
      std::this_thread::sleep_for(kLockRetry);
    }
    const auto waited =
        std::chrono::duration_cast<Microseconds>(std::chrono::steady_clock::now() - start);
    patience = std::max(patience - waited, Microseconds{});
  }
  FileLock(const FileLock&) = delete;
  ~FileLock() {
    if (held_) ::flock(descriptor_, LOCK_UN);
  }

  bool held() const { return held_; }
  // Why it is not held: EWOULDBLOCK when the patience ran out.
  int error() const { return error_; }

 private:
  const int descriptor_;
  bool held_ = false;
  int error_ = 0;
};

// Waits while the file is being written in place. A file that cannot be locked in time is read all
// the same: the settings are wanted, and a torn text reads as the defaults at worst.
std::string read_all(const fs::path& path, Microseconds& patience) {
  const FileDescriptor file = open_file(path, O_RDONLY);
  if (!file) throw_errno("open");
  const FileLock shared(file, LOCK_SH, patience);
  std::string text;
  std::array<char, 4096> buffer;
  while (const ssize_t size = ::read(file.get(), buffer.data(), buffer.size())) {
    if (size < 0) throw_errno("read");
    text.append(buffer.data(), size);
  }
  return text;
}

void write_at(const FileDescriptor& file, std::string_view text, off_t offset) {
  while (!text.empty()) {
    const ssize_t written = ::pwrite(file.get(), text.data(), text.size(), offset);
    if (written < 0) throw_errno("write");
    text.remove_prefix(written);
    offset += written;
  }
}

void sync_to_disk(const FileDescriptor& file) {
  if (::fsync(file.get()) != 0) throw_errno("fsync");
}

// Returns only once the bytes are on the disk; throws otherwise.
void write_all(const FileDescriptor& file, std::string_view text) {
  write_at(file, text, 0);
  sync_to_disk(file);
}

// Only a folder that refuses a new file for want of permission is a reason to write in place; one
// that is full would let the in-place write tear the old file.
bool refused_for_permission(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// The JSON reader skips blanks after the object, so blanks may stand in for bytes that a file
// keeps or gains on its way from one text to the next.
std::string padded(std::string_view text, size_t size) {
  std::string padded(text);
  if (size > padded.size()) padded.append(size - padded.size(), ' ');
  return padded;
}

// Takes the disk's room for a file of `size` bytes before any byte of the old text is overwritten,
// without changing what the file reads as. Where the file system reserves no room ahead, blanks
// after the old text take it. If the room runs out the file is cut back to its old length, which
// also gives back what was reserved past it; should that fail, the blanks still read as nothing.
void reserve(const FileDescriptor& file, off_t old_size, off_t size) {
  try {
    if (::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, size) == 0) return;
    if (errno != EOPNOTSUPP) throw_errno("fallocate");
    if (size <= old_size) return;
    write_at(file, padded("", size - old_size), old_size);
    sync_to_disk(file);
  } catch (const std::exception&) {
    [[maybe_unused]] const int cut = ::ftruncate(file.get(), old_size);
    throw;
  }
}

// Rewrites a file that cannot be replaced, with the file locked against readers and other writers.
// A full disk fails it before the old text is touched. The file reads as the old settings until the
// new text is written over them, and as the new ones from then on, since the new text covers the
// whole of the old before the file is cut to its length. That takes one write of one page, which a
// kill cannot cut short half way as it can a longer one; so a text of more than a page, old or
// new, is not written in place at all.
void write_in_place(const FileDescriptor& file, std::string_view text, Microseconds& patience) {
  const FileLock exclusive(file, LOCK_EX, patience);
  if (!exclusive.held()) {
    if (exclusive.error() == EWOULDBLOCK || exclusive.error() == EINTR) {
      throw std::runtime_error("the file stayed locked by another reader or writer");
    }
    throw std::system_error(exclusive.error(), std::system_category(), "flock");
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw_errno("fstat");
  const auto size = static_cast<off_t>(text.size());
  const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
  if (status.st_size > page || size > page) {
    throw std::system_error(std::make_error_code(std::errc::file_too_large), "in place");
  }
  reserve(file, status.st_size, size);
  write_at(file, padded(text, status.st_size), 0);
  if (::ftruncate(file.get(), size) != 0) throw_errno("ftruncate");
  sync_to_disk(file);
}

// Whether the name is that of a draft of the file: the file's name, a part of letters and digits
// alone, and ".tmp".
bool is_draft_of(std::string_view file, std::string_view name) {
  constexpr std::string_view kEnd = ".tmp";
  if (name.size() <= file.size() + 1 + kEnd.size() || !name.starts_with(file) ||
      name[file.size()] != '.' || !name.ends_with(kEnd)) {
    return false;
  }
  const std::string_view part =
      name.substr(file.size() + 1, name.size() - file.size() - 1 - kEnd.size());
  return std::ranges::all_of(part,
                             [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Whether the name still stands for the open file.
bool still_named(const fs::path& path, const FileDescriptor& file) {
  struct stat named {};
  struct stat opened {};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(file.get(), &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// How long a writer may take from making its draft to locking it, and far longer.
constexpr auto kDraftLockingTime = 1min;

// A writer locks its draft as soon as it has made it, writes into it only then, and holds the lock
// until the draft has taken the file's place or gone. So a draft with something in it, whose lock
// can be had, was left by a writer that died before its rename. An empty one may be a live
// writer's that is not locked yet, and is taken for stale only once it is older than any writer
// takes to lock it; it is not even locked before, lest its writer find it taken. Drafts that cannot
// be looked at, or whose lock nobody can have, are left alone.
void remove_stale_drafts(const fs::path& path) {
  std::error_code error;
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const auto now = std::chrono::system_clock::now();
  for (auto entry = fs::directory_iterator(folder, error);
       !error && entry != fs::directory_iterator(); entry.increment(error)) {
    const fs::path draft = entry->path();
    if (!is_draft_of(path.filename().native(), draft.filename().native())) continue;
    const FileDescriptor file = open_file(draft, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    const auto made = std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec);
    if (status.st_size == 0 && now - made < kDraftLockingTime) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0 && still_named(draft, file)) {
      ::unlink(draft.c_str());
    }
  }
}

struct Draft {
  // Empty while the draft has no name.
  fs::path path;
  FileDescriptor file;
};

fs::path draft_name(const fs::path& path, std::random_device& random) {
  const uint64_t part = uint64_t{random()} << 32 | random();
  return safe_format("%s.%016x.tmp", path.string(), part);
}

constexpr int kNameAttempts = 4;

// A draft with a name that no other writer's has, even one whose process and thread have the same
// numbers in a namespace of their own, locked so that no writer takes it for a stale one. Without
// locks on the file system the draft goes unlocked, and no writer can take it for stale either.
// Gives no file, with errno set, when the folder takes none.
Draft make_named_draft(const fs::path& path) {
  std::random_device random;
  std::string failure;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    fs::path name = draft_name(path, random);
    FileDescriptor file = open_file(name, O_WRONLY | O_CREAT | O_EXCL);
    if (!file) {
      if (errno != EEXIST) return {std::move(name), std::move(file)};
      failure = "draft: each name tried was taken";
      continue;
    }
    // Only a writer stopped for longer than any takes to lock its draft can find it locked or gone.
    const bool locked = ::flock(file.get(), LOCK_EX | LOCK_NB) == 0;
    if ((locked || errno != EWOULDBLOCK) && still_named(name, file)) {
      return {std::move(name), std::move(file)};
    }
    failure = "draft: taken for a stale one by another writer before it was locked";
  }
  throw std::runtime_error(failure);
}

// A draft made without a name where the file system can, and locked before it gets one, so that no
// other writer ever sees it unlocked, and one killed before it is named leaves nothing behind.
// Elsewhere it is named from the start.
Draft make_draft(const fs::path& path) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  FileDescriptor file = open_file(folder, O_WRONLY | O_TMPFILE);
  if (!file && (errno == EOPNOTSUPP || errno == EISDIR)) return make_named_draft(path);
  if (file) ::flock(file.get(), LOCK_EX | LOCK_NB);
  return {{}, std::move(file)};
}

// Gives a draft made without a name a name of its own, by its descriptor where this process may
// link that, else by its entry in /proc. Returns false, with errno set, where neither may be done.
bool name_draft(const fs::path& path, Draft& draft) {
  std::random_device random;
  const std::string by_entry = safe_format("/proc/self/fd/%d", draft.file.get());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    fs::path name = draft_name(path, random);
    if (::linkat(draft.file.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ||
        ((errno == ENOENT || errno == EPERM) &&
         ::linkat(AT_FDCWD, by_entry.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)) {
      draft.path = std::move(name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  throw std::runtime_error("draft: each name tried was taken");
}

// Writes the text into the draft, with the old file's permissions.
void fill(const Draft& draft, std::string_view text, const FileDescriptor& old) {
  write_all(draft.file, text);
  struct stat status {};
  if (old && (::fstat(old.get(), &status) != 0 ||
              ::fchmod(draft.file.get(), status.st_mode & 07777) != 0)) {
    throw_errno("fchmod");
  }
}

ptree read_tree(const std::string& path, Microseconds& patience) {
  // As a stream: the reader hands the encoding above only what an input iterator reads.
  std::istringstream file(read_all(path, patience));
  ByteTransparentEncoding encoding;
  json::detail::standard_callbacks<ptree> callbacks;
  json::detail::read_json_internal(std::istreambuf_iterator<char>(file),
                                   std::istreambuf_iterator<char>(), encoding, callbacks, path);
  return callbacks.output();
}

std::string json_text(const ptree& tree) {
  std::ostringstream text;
  json::write_json(text, tree);
  return text.str();
}

// What a failed write says of its cause. The file system library's own messages name the paths,
// which are the user's and have no place in a log line that may be passed on.
std::string cause(const std::exception& error) {
  if (const auto* failure = dynamic_cast<const fs::filesystem_error*>(&error)) {
    return failure->code().message();
  }
  return error.what();
}

}  // namespace

DataStore::DataStore(std::string file_path)
    : file_path_(std::move(file_path)), lock_patience_(kLockPatience) {
  load();
}

DataStore::~DataStore() { flush(); }

bool DataStore::load() {
  try {
    tree_ = read_tree(file_path_, lock_patience_);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool DataStore::flush() {
  if (dirty_) dirty_ = !write();
  return !dirty_;
}

// The new contents go to a file beside the old one and take its place in one step, so that neither
// a crash nor a full disk can cost the settings. A file that may not be written is left as it is,
// as opening it for writing would leave it; one in a folder that may not take a new file is written
// in place. The drafts that writers killed before their rename left behind go first, so that they
// take no room from this one.
bool DataStore::write() const {
  fs::path draft;
  try {
    const fs::path path = fs::weakly_canonical(file_path_);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    const std::string text = json_text(tree_);
    const FileDescriptor old = open_file(path, O_WRONLY);
    if (!old && errno != ENOENT) throw_errno("open");

    remove_stale_drafts(path);
    Draft made = make_draft(path);
    if (!made.file) {
      if (!old || !refused_for_permission(errno)) throw_errno("open");
      write_in_place(old, text, lock_patience_);
      return true;
    }
    draft = made.path;
    fill(made, text, old);
    // Where this process may not link a file made without a name, a named draft takes its place.
    std::optional<Draft> named;
    if (draft.empty() && !name_draft(path, made)) {
      if (errno != ENOENT && errno != EPERM) throw_errno("link");
      named.emplace(make_named_draft(path));
      if (!named->file) throw_errno("open");
      draft = named->path;
      fill(*named, text, old);
    }
    const Draft& written = named ? *named : made;
    draft = written.path;
    fs::rename(draft, path);
    // Readers of the file wait for it.
    ::flock(written.file.get(), LOCK_UN);
    return true;
  } catch (const std::exception& error) {
    std::error_code ignored;
    if (!draft.empty()) fs::remove(draft, ignored);
    log_error("unable to write preferences: %s", cause(error));
    return false;
  }
}

}  // namespace kelo
