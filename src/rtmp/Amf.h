#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.h"

// AMF0, the encoding of RTMP's commands and data messages, by way of librtmp.
namespace kelo {

inline constexpr uint8_t kAmfStringMarker = 0x02;

// As much of a value as this server looks at.
struct AmfValue {
  std::string name;  // Of a property.
  std::optional<std::string> text;
  std::optional<double> number;
  std::vector<AmfValue> properties;  // Of an object.
};

// Safe on any input. Gives nothing for a body that is malformed, too deep or has too many values.
std::optional<std::vector<AmfValue>> decode_amf(ByteSpan body);

// Builds the body of one of this server's replies, which are short.
class AmfWriter {
 public:
  AmfWriter& text(std::string_view value);
  AmfWriter& number(double value);
  AmfWriter& null();

  AmfWriter& begin_object();
  AmfWriter& property(std::string_view name, std::string_view value);
  AmfWriter& property(std::string_view name, double value);
  AmfWriter& end_object();

  ByteSpan view() const { return bytes_of({buffer_.data(), size_}); }

 private:
  template <typename Encode, typename... Args>
  AmfWriter& _append(Encode encode, Args... args);
  AmfWriter& _append_marker(char marker);

  std::array<char, 512> buffer_{};
  size_t size_ = 0;
};

}  // namespace kelo
