#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

#include "base/Time.h"

namespace kelo {

// A tree of values under dotted keys, kept in a JSON file. It is made on the stack for one reading
// or one writing and has no lock of its own. It waits for the file's lock, held by a writer in
// place or a reader, for two seconds at most in all, so that a holder that never lets go, such as
// a process stopped while it holds it, holds up a reading or a writing once.
class DataStore {
 public:
  // A file that is missing or corrupt reads as empty.
  explicit DataStore(std::string file_path);
  DataStore(const DataStore&) = delete;
  ~DataStore();

  bool load();
  void clear() { tree_.clear(); }

  // The default stands in for a value that is missing or does not convert.
  template <typename T>
  T get(const char* key, const T& default_value) const {
    return tree_.get<T>(key, default_value);
  }

  template <typename T>
  void set(const char* key, const T& value) {
    tree_.put(key, value);
    dirty_ = true;
  }

  // Writes the file if anything was set since the last successful write.
  bool flush();

  // Replaces the file as a whole, or leaves it as it was. Only a file that has to be written in
  // place can be left half written, by a crash while its new text is being written.
  bool write() const;

 private:
  bool dirty_ = false;
  const std::string file_path_;
  boost::property_tree::ptree tree_;
  // What is left of the time this store may wait for the file's lock.
  mutable Microseconds lock_patience_;
};

}  // namespace kelo
