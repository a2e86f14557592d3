#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "logging/Logger.h"

namespace kelo {

// Appends to a file and rotates it by size into path.1 (the newest), path.2 and so on. Once the
// file cannot be opened, every line is dropped. No child process inherits the file. The lock guards
// the file.
class FileLogger : public Logger {
 public:
  // A max_size of 0 never rotates. The file count includes the current file and is at least 2.
  FileLogger(std::string path, unsigned max_size, unsigned file_count);

  void log(LogLevel level, std::string_view line) override;

 private:
  void rotate();
  std::string numbered_name(unsigned index) const;

  const unsigned max_size_;
  const std::string path_;
  const unsigned file_count_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
  std::mutex mutex_;
};

}  // namespace kelo
