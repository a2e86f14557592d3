#include "settings/DataStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <sstream>
#include <system_error>

#include <boost/property_tree/json_parser.hpp>

#include "base/FileDescriptor.h"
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

std::string read_all(const fs::path& path) {
  const FileDescriptor file = open_file(path, O_RDONLY);
  if (!file) throw_errno("open");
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

// Rewrites a file that cannot be replaced. A full disk fails it before the old text is touched. The
// file reads as the old settings until the new text is written over them, and as the new ones from
// then on, since the new text covers the whole of the old before the file is cut to its length:
// only a write cut short half way leaves neither.
void write_in_place(const FileDescriptor& file, std::string_view text) {
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw_errno("fstat");
  const auto size = static_cast<off_t>(text.size());
  reserve(file, status.st_size, size);
  write_at(file, padded(text, status.st_size), 0);
  if (::ftruncate(file.get(), size) != 0) throw_errno("ftruncate");
  sync_to_disk(file);
}

ptree read_tree(const std::string& path) {
  // As a stream: the reader hands the encoding above only what an input iterator reads.
  std::istringstream file(read_all(path));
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

}  // namespace

DataStore::DataStore(std::string file_path) : file_path_(std::move(file_path)) { load(); }

DataStore::~DataStore() { flush(); }

bool DataStore::load() {
  try {
    tree_ = read_tree(file_path_);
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
// in place.
bool DataStore::write() const {
  fs::path draft;
  try {
    const fs::path path = fs::weakly_canonical(file_path_);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    const std::string text = json_text(tree_);
    const FileDescriptor old = open_file(path, O_WRONLY);
    if (!old && errno != ENOENT) throw_errno("open");

    draft = safe_format("%s.%d.tmp", path.string(), ::gettid());
    const FileDescriptor written = open_file(draft, O_WRONLY | O_CREAT | O_TRUNC);
    if (!written) {
      if (!old || !refused_for_permission(errno)) throw_errno("open");
      write_in_place(old, text);
      return true;
    }
    write_all(written, text);
    struct stat status {};
    if (old && (::fstat(old.get(), &status) != 0 ||
                ::fchmod(written.get(), status.st_mode & 07777) != 0)) {
      throw_errno("fchmod");
    }
    fs::rename(draft, path);
    return true;
  } catch (const std::exception&) {
    std::error_code ignored;
    fs::remove(draft, ignored);
    log_error("unable to write preferences");
    return false;
  }
}

}  // namespace kelo
