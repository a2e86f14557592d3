#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>

namespace kelo {

// A reference to anything with a stream output. It keeps the formatting library, which is slow to
// compile, out of every file that logs.
class FormatArgument {
 public:
  template <typename T>
  explicit FormatArgument(const T& value)
      : value_(&value),
        write_([](std::ostream& out, const void* p) { out << *static_cast<const T*>(p); }) {}

  // A span of time prints as its count and its unit's name, such as "1500 microseconds".
  template <typename Rep, typename Period>
  explicit FormatArgument(const std::chrono::duration<Rep, Period>& value)
      : value_(&value), write_([](std::ostream& out, const void* p) {
          const Rep count = static_cast<const std::chrono::duration<Rep, Period>*>(p)->count();
          out << count;
          write_time_unit(out, count == Rep{1} || count == Rep{-1}, Period::num, Period::den);
        }) {}

  // A one-byte integer prints as a number, as every integer does, not as a character.
  template <typename Byte>
  requires std::same_as<Byte, signed char> || std::same_as<Byte, unsigned char>
  explicit FormatArgument(const Byte& value)
      : value_(&value),
        write_([](std::ostream& out, const void* p) { out << int{*static_cast<const Byte*>(p)}; }) {
  }

  friend std::ostream& operator<<(std::ostream& out, const FormatArgument& argument) {
    argument.write_(out, argument.value_);
    return out;
  }

 private:
  // The blank and the name that follow a count of that period: " microseconds", or " microsecond"
  // for a count of one.
  static void write_time_unit(std::ostream& out, bool singular, intmax_t num, intmax_t den);

  const void* value_;
  void (*write_)(std::ostream&, const void*);
};

std::string format_args(const char* format, std::initializer_list<FormatArgument> arguments);

// printf's syntax, but a directive only sets the stream's state and each argument prints as its
// type does. Returns the format itself when the arguments do not fit it.
template <typename... Args>
std::string safe_format(const char* format, const Args&... args) {
  return format_args(format, {FormatArgument(args)...});
}

}  // namespace kelo
