#include "logging/Format.h"

#include <algorithm>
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

// The chrono library's names for the periods that have one. Any other period prints as its ratio,
// such as "[86400/1]seconds".
void FormatArgument::write_time_unit(std::ostream& out, bool singular, intmax_t num, intmax_t den) {
  struct Unit {
    intmax_t num;
    intmax_t den;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1, 1'000'000'000'000'000'000, "attosecond"},
      {1, 1'000'000'000'000'000, "femtosecond"},
      {1, 1'000'000'000'000, "picosecond"},
      {1, 1'000'000'000, "nanosecond"},
      {1, 1'000'000, "microsecond"},
      {1, 1'000, "millisecond"},
      {1, 100, "centisecond"},
      {1, 10, "decisecond"},
      {1, 1, "second"},
      {10, 1, "decasecond"},
      {100, 1, "hectosecond"},
      {1'000, 1, "kilosecond"},
      {1'000'000, 1, "megasecond"},
      {1'000'000'000, 1, "gigasecond"},
      {1'000'000'000'000, 1, "terasecond"},
      {1'000'000'000'000'000, 1, "petasecond"},
      {1'000'000'000'000'000'000, 1, "exasecond"},
      {60, 1, "minute"},
      {3600, 1, "hour"},
  };
  const auto unit = std::ranges::find_if(
      kUnits, [&](const Unit& named) { return named.num == num && named.den == den; });
  out << ' ';
  if (unit == std::end(kUnits)) {
    out << '[' << std::to_string(num) << '/' << std::to_string(den) << "]second";
  } else {
    out << unit->name;
  }
  if (!singular) out << 's';
}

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
