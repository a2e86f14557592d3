#include "settings/PreferenceContainer.h"

#include "settings/DataStore.h"

namespace kelo {

PreferenceContainer::PreferenceContainer(const char* file_path, bool autowrite)
    : file_path_(file_path ? file_path : ""), autowrite_(file_path && autowrite) {
  read_from_disk();
}

PreferenceContainer::~PreferenceContainer() {
  if (autowrite_) write_to_disk();
}

bool PreferenceContainer::read_from_disk() {
  if (file_path_.empty()) return false;
  std::lock_guard lock(mutex_);
  dirty_ = false;
  const DataStore store(file_path_);
#define KELO_READ(name, Type, initial, persisted) \
  if constexpr (persisted) name##_ = store.get<Type>(#name, initial);
  KELO_PREFERENCES(KELO_READ)
#undef KELO_READ
  return true;
}

bool PreferenceContainer::write_to_disk() {
  if (file_path_.empty()) return false;
  std::lock_guard lock(mutex_);
  dirty_ = false;
  DataStore store(file_path_);
  store.clear();
#define KELO_WRITE(name, Type, initial, persisted) \
  if constexpr (persisted) store.set(#name, name##_);
  KELO_PREFERENCES(KELO_WRITE)
#undef KELO_WRITE
  return store.flush();
}

}  // namespace kelo
