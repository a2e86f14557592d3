#include "settings/DataDirectory.h"

#include <cstdlib>

namespace kelo {

std::string data_directory() {
  if (const char* home = std::getenv("KELO_HOME")) return home;
  if (const char* application_data = std::getenv("APPDATA")) {
    return std::string(application_data) + "/Vekelo";
  }
  return ".";
}

std::string default_preference_path() { return data_directory() + "/VekeloData.sto"; }

}  // namespace kelo
