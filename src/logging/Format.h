#pragma once

#include <chrono>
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

  // Log lines give times as bare numbers, such as microseconds for "%u", never with a unit.
  template <typename Rep, typename Period>
  explicit FormatArgument(const std::chrono::duration<Rep, Period>& value)
      : value_(&value), write_([](std::ostream& out, const void* p) {
          out << static_cast<const std::chrono::duration<Rep, Period>*>(p)->count();
        }) {}

  friend std::ostream& operator<<(std::ostream& out, const FormatArgument& argument) {
    argument.write_(out, argument.value_);
    return out;
  }

 private:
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
