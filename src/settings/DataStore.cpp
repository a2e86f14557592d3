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

// Returns only once the bytes are on the disk; throws otherwise.
void write_all(const FileDescriptor& file, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(file.get(), text.data(), text.size());
    if (written < 0) throw_errno("write");
    text.remove_prefix(written);
  }
  if (::fsync(file.get()) != 0) throw_errno("fsync");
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
// as opening it for writing would leave it; one in a folder that takes no new file is written in
// place.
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
      if (!old) throw_errno("open");
      if (::ftruncate(old.get(), 0) != 0) throw_errno("ftruncate");
      write_all(old, text);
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
