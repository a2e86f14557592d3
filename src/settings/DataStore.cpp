#include "settings/DataStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

ptree read_tree(const std::string& path) {
  std::ifstream file(path);
  ByteTransparentEncoding encoding;
  json::detail::standard_callbacks<ptree> callbacks;
  json::detail::read_json_internal(std::istreambuf_iterator<char>(file),
                                   std::istreambuf_iterator<char>(), encoding, callbacks, path);
  return callbacks.output();
}

// Returns only once the bytes are on the disk; throws otherwise.
void write_tree(const fs::path& path, const ptree& tree) {
  std::ofstream file;
  file.exceptions(std::ios::failbit | std::ios::badbit);
  file.open(path);
  json::write_json(file, tree);
  file.close();
  const FileDescriptor written(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (::fsync(written.get()) != 0) throw std::system_error(errno, std::system_category());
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
// a crash nor a full disk can cost the settings.
bool DataStore::write() const {
  fs::path draft;
  try {
    const fs::path path = fs::weakly_canonical(file_path_);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    draft = safe_format("%s.%d.tmp", path.string(), ::gettid());
    write_tree(draft, tree_);
    if (fs::exists(path)) fs::permissions(draft, fs::status(path).permissions());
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
