/*
 * Decodes AMF0 bodies into plain values and encodes replies, leaning on librtmp in both
 * directions. Decoding makes two passes: AmfCheck walks the body within bounds on size, depth and
 * count, and AMF_Decode runs only on one that passed. The result is copied out of the library's
 * object before that is reset. AmfWriter appends to a fixed buffer, so its calls must come in the
 * order of the wire.
 */
#include "rtmp/Amf.h"

#include <librtmp/amf.h>

#include <stdexcept>

#include "base/ByteReader.h"

namespace kelo {
namespace {

// Walks a body the way AMF_Decode will. The library trusts its input: it recurses without limit,
// reads past a value that is cut off, and is quadratic in the number of values.
class AmfCheck {
 public:
  explicit AmfCheck(ByteSpan body) : in_(body) {}

  bool passes() { return _values(/*named=*/false, 0); }

 private:
  static constexpr int kMaxDepth = 32;
  static constexpr size_t kMaxValues = 65536;
  static constexpr size_t kEndMarkerSize = 3;
  static constexpr size_t kMinPropertySize = 4;
  static constexpr size_t kDateSize = 10;

  // A list ends at an end marker or, as some encoders have it, with the body.
  bool _values(bool named, int depth) {
    while (in_.remaining() > 0) {
      // Peeks through a second reader, so that in_ does not move and a body with under three bytes
      // left does not count as failed here.
      if (ByteReader(in_.rest()).u24() == AMF_OBJECT_END) return _skip(kEndMarkerSize);
      if (named && (in_.remaining() < kMinPropertySize || !_skip(in_.u16()))) return false;
      if (!_value(depth)) return false;
    }
    return in_.ok();
  }

  bool _value(int depth) {
    const uint8_t marker = in_.u8();
    // count_ runs over the whole body, not per list. Values inside 32 nested objects pass; those
    // in a 33rd do not.
    if (!in_.ok() || depth > kMaxDepth || ++count_ > kMaxValues) return false;
    switch (marker) {
      case AMF_NUMBER: return _skip(sizeof(double));
      case AMF_BOOLEAN: return _skip(1);
      case AMF_STRING: return _skip(in_.u16());
      case AMF_LONG_STRING: return _skip(in_.u32());
      case AMF_DATE: return _skip(kDateSize);
      case AMF_NULL:
      case AMF_UNDEFINED:
      case AMF_UNSUPPORTED: return true;
      case AMF_OBJECT: return _values(/*named=*/true, depth + 1);
      // The count of an ECMA array is skipped and its end found by the marker; a strict array has
      // no end marker, so its count decides.
      case AMF_ECMA_ARRAY: return _skip(sizeof(uint32_t)) && _values(/*named=*/true, depth + 1);
      case AMF_STRICT_ARRAY: return _elements(in_.u32(), depth + 1);
      default: return false;
    }
  }

  bool _elements(uint32_t count, int depth) {
    // A huge count costs little: the first element without a marker byte, or the one past
    // kMaxValues, ends the loop.
    for (; count > 0; --count) {
      if (!_value(depth)) return false;
    }
    return in_.ok();
  }

  bool _skip(size_t size) {
    in_.skip(size);
    return in_.ok();
  }

  ByteReader in_;
  size_t count_ = 0;
};

struct OwnedObject : AMFObject {
  OwnedObject() : AMFObject{} {}
  OwnedObject(const OwnedObject&) = delete;
  // Frees the property array on each way out of decode_amf; a copy would free it twice.
  ~OwnedObject() { AMF_Reset(this); }
};

std::string to_string(const AVal& text) { return {text.av_val, text.av_val + text.av_len}; }

AVal to_aval(std::string_view text) {
  return {const_cast<char*>(text.data()), static_cast<int>(text.size())};
}

std::vector<AmfValue> to_values(const AMFObject& object) {
  std::vector<AmfValue> values;
  for (const AMFObjectProperty& property : std::span(object.o_props, object.o_num)) {
    // Each property gets an entry, even one of a type not read below, such as a boolean, so that
    // positions match the body's.
    AmfValue& value = values.emplace_back();
    value.name = to_string(property.p_name);
    if (property.p_type == AMF_STRING) value.text = to_string(property.p_vu.p_aval);
    if (property.p_type == AMF_NUMBER) value.number = property.p_vu.p_number;
    if (property.p_type == AMF_OBJECT) value.properties = to_values(property.p_vu.p_object);
  }
  return values;
}

}  // namespace

std::optional<std::vector<AmfValue>> decode_amf(ByteSpan body) {
  if (!AmfCheck(body).passes()) return std::nullopt;
  OwnedObject object;
  const int size = static_cast<int>(body.size());
  if (AMF_Decode(&object, text_of(body).data(), size, /*bDecodeName=*/FALSE) < 0) {
    return std::nullopt;
  }
  return to_values(object);
}

template <typename Encode, typename... Args>
AmfWriter& AmfWriter::_append(Encode encode, Args... args) {
  // The encoders return the new end, or null when the value does not fit; size_ then stays as it
  // was.
  const char* end = encode(buffer_.data() + size_, buffer_.data() + buffer_.size(), args...);
  if (!end) throw std::length_error("rtmp reply too long");
  size_ = end - buffer_.data();
  return *this;
}

AmfWriter& AmfWriter::_append_marker(char marker) {
  // at() throws std::out_of_range once the 512 bytes are used up.
  buffer_.at(size_++) = marker;
  return *this;
}

AmfWriter& AmfWriter::text(std::string_view value) {
  const AVal text = to_aval(value);
  return _append(AMF_EncodeString, &text);
}

AmfWriter& AmfWriter::number(double value) { return _append(AMF_EncodeNumber, value); }

AmfWriter& AmfWriter::null() { return _append_marker(AMF_NULL); }

// Writes the marker alone; the caller adds the properties and must close with end_object().
AmfWriter& AmfWriter::begin_object() { return _append_marker(AMF_OBJECT); }

AmfWriter& AmfWriter::property(std::string_view name, std::string_view value) {
  const AVal key = to_aval(name);
  const AVal text = to_aval(value);
  return _append(AMF_EncodeNamedString, &key, &text);
}

AmfWriter& AmfWriter::property(std::string_view name, double value) {
  const AVal key = to_aval(name);
  return _append(AMF_EncodeNamedNumber, &key, value);
}

AmfWriter& AmfWriter::end_object() { return _append(AMF_EncodeInt24, AMF_OBJECT_END); }

}  // namespace kelo
