#include "logging/Format.h"

#include <climits>
#include <locale>

#include <boost/format.hpp>

namespace kelo {
namespace {

// The formatter narrows characters through a cache that the standard library fills without a lock.
// Filled here, before the engine has threads, it is only ever read.
[[maybe_unused]] const bool g_narrowingCacheFilled = [] {
  const auto& characters = std::use_facet<std::ctype<char>>(std::locale());
  for (int c = CHAR_MIN; c <= CHAR_MAX; ++c) characters.narrow(static_cast<char>(c), '\0');
  return true;
}();

}  // namespace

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
