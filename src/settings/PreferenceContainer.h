#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// Every setting, as X(name, type, default, persisted). The accessors, the settings file and the
// script methods all follow from this table, in this order.
// clang-format off
#define KELO_PREFERENCES(X)                                       \
  X(headless_enabled,             bool,        true,      true)   \
  X(port_offset,                  uint32_t,    0,         false)  \
  X(udp_port_range_start,         uint32_t,    31400,     true)   \
  X(uuid,                         std::string, "",        true)   \
  X(crashlog_reporting_enabled,   bool,        true,      false)  \
  X(stats_enabled,                bool,        true,      false)  \
  X(bench_thread_enabled,         bool,        true,      false)  \
  X(dau_thread_enabled,           bool,        true,      false)  \
  X(headless_thread_enabled,      bool,        true,      false)  \
  X(nat_detection_enabled,        bool,        true,      false)  \
  X(rtmp_server_enabled,          bool,        true,      false)  \
  X(http_factory_enabled,         bool,        true,      false)  \
  X(ui_pid,                       uint32_t,    0,         false)  \
  X(update_speed,                 int32_t,     -1,        true)   \
  X(upload_speed,                 int32_t,     -1,        true)   \
  X(download_speed,               int32_t,     -1,        true)   \
  X(join_string,                  std::string, "",        false)  \
  X(nat_detection_result,         std::string, "unknown", true)   \
  X(upnp_success,                 uint32_t,    0,         true)   \
  X(sysreqs_enabled,              bool,        true,      false)  \
  X(has_sourced,                  bool,        false,     true)   \
  X(bytes_sent,                   uint32_t,    0,         false)  \
  X(bytes_recd,                   uint32_t,    0,         false)  \
  X(local_peer_discovery_enabled, bool,        true,      false)
// clang-format on

namespace kelo {

// The host application's settings; the engine reads none of them. Any thread may call it: the lock
// guards the values and is held while the file is read or written.
//
// With autowrite, a changed persisted setting reaches the file at the next getter of any setting,
// and the file is written once more at destruction.
class PreferenceContainer {
 public:
  // With a null path there is no file.
  PreferenceContainer(const char* file_path, bool autowrite);
  ~PreferenceContainer();

  // Sets each persisted setting to the file's value, or else to its default. False without a path.
  bool read_from_disk();
  bool write_to_disk();

#define KELO_ACCESSORS(name, Type, initial, persisted) \
  Type name() { return _get(name##_); }                \
  void set_##name(const Type& value) { _set(name##_, value, persisted); }
  KELO_PREFERENCES(KELO_ACCESSORS)
#undef KELO_ACCESSORS

 private:
  template <typename T>
  T _get(const T& setting) {
    std::unique_lock lock(mutex_);
    T value = setting;
    lock.unlock();
    if (autowrite_ && dirty_) write_to_disk();
    return value;
  }

  template <typename T>
  void _set(T& setting, const T& value, bool persisted) {
    std::lock_guard lock(mutex_);
    setting = value;
    if (persisted) dirty_ = true;
  }

#define KELO_FIELD(name, Type, initial, persisted) Type name##_ = initial;
  KELO_PREFERENCES(KELO_FIELD)
#undef KELO_FIELD

  const std::string file_path_;
  std::mutex mutex_;
  const bool autowrite_;
  std::atomic<bool> dirty_ = false;
};

}  // namespace kelo
