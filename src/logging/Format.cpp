#include "logging/Format.h"

#include <boost/format.hpp>

namespace kelo {

std::string format_args(const char* format, std::initializer_list<FormatArgument> arguments) {
  try {
    boost::format formatter(format);
    for (const FormatArgument& argument : arguments) formatter % argument;
    return formatter.str();
  } catch (...) {
    return format;
  }
}

}  // namespace kelo
