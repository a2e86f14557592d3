#pragma once

#include <string>

namespace kelo {

// The folder of the log and the settings file. It follows the environment and is not created here.
std::string data_directory();

std::string default_preference_path();

}  // namespace kelo
