#include "logging/FileLogger.h"

#include <algorithm>

#include "logging/Log.h"
#include "logging/StandardLogger.h"

namespace kelo {

FileLogger::FileLogger(std::string path, unsigned max_size, unsigned file_count)
    : max_size_(max_size),
      path_(std::move(path)),
      file_count_(std::max(file_count, 2U)),
      file_(std::fopen(path_.c_str(), "a+e"), std::fclose) {
  if (!file_) log_error("couldn't open %s for logging", path_);
}

void FileLogger::log(LogLevel /*level*/, std::string_view line) {
  std::lock_guard lock(mutex_);
  if (!file_) return;
  if (max_size_ != 0 && static_cast<size_t>(std::ftell(file_.get())) >= max_size_) rotate();
  if (file_) write_line(file_.get(), line);
}

// Results are ignored: until the first few rotations the older files do not exist.
void FileLogger::rotate() {
  file_.reset();
  const unsigned oldest = file_count_ - 1;
  std::remove(numbered_name(oldest).c_str());
  for (unsigned index = oldest - 1; index >= 1; --index) {
    std::rename(numbered_name(index).c_str(), numbered_name(index + 1).c_str());
  }
  std::rename(path_.c_str(), numbered_name(1).c_str());
  file_.reset(std::fopen(path_.c_str(), "w+e"));
}

std::string FileLogger::numbered_name(unsigned index) const {
  const size_t digits = std::to_string(file_count_ - 1).size();
  return path_ + "." + safe_format(safe_format("%%0%du", digits).c_str(), index);
}

}  // namespace kelo
