#include "net/HTTPResponse.h"

#include <algorithm>
#include <cstdlib>

namespace kelo {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadersEnd = "\r\n\r\n";
constexpr std::string_view kNameEnd = ": ";
constexpr size_t kNotFound = std::string_view::npos;

// The number that the text begins with; 0 when there is none.
size_t leading_number(std::string_view text, int base) {
  return std::strtoul(std::string(text).c_str(), nullptr, base);
}

}  // namespace

HTTPResponse::Progress HTTPResponse::feed(std::string_view bytes) {
  unread_ += bytes;
  if (!headers_parsed_) {
    const Progress head = _take_head();
    if (head != Progress::kComplete) return head;
  }
  const auto encoding = headers_.find("Transfer-Encoding");
  const bool chunked = encoding != headers_.end() && encoding->second == "chunked";
  const Progress progress = chunked ? _take_chunks() : _take_body();
  // What has not ended within the bound would end beyond it.
  if (progress == Progress::kIncomplete && body_taken_ + unread_.size() > kMaxBodySize) {
    return Progress::kTooLarge;
  }
  return progress;
}

// Where the text first appears in the unread bytes. Each search takes up where the one before gave
// up, so that bytes that come a few at a time are not searched again with every read.
size_t HTTPResponse::_find_unread(std::string_view text) {
  const size_t at = unread_.find(text, searched_);
  searched_ = at != kNotFound ? at : unread_.size() - std::min(unread_.size(), text.size() - 1);
  return at;
}

void HTTPResponse::_drop_unread(size_t size) {
  unread_.erase(0, size);
  searched_ = 0;
}

// kComplete once the head has been parsed and taken from the unread bytes.
HTTPResponse::Progress HTTPResponse::_take_head() {
  const size_t end = _find_unread(kHeadersEnd);
  if (end == kNotFound) {
    return unread_.size() >= kMaxHeadSize ? Progress::kTooLarge : Progress::kIncomplete;
  }
  if (end + kHeadersEnd.size() > kMaxHeadSize) return Progress::kTooLarge;
  if (!_parse_headers(unread_.substr(0, end + kLineEnd.size()))) return Progress::kMalformed;
  headers_parsed_ = true;
  _drop_unread(end + kHeadersEnd.size());
  return Progress::kComplete;
}

// Every line of the block ends in kLineEnd.
bool HTTPResponse::_parse_headers(std::string_view block) {
  const size_t before_status = block.find(' ');
  if (before_status == kNotFound) return false;
  const std::string_view from_status = block.substr(before_status + 1);
  const size_t after_status = from_status.find(' ');
  if (after_status == kNotFound) return false;
  status_ = static_cast<int>(leading_number(from_status.substr(0, after_status), 10));

  const auto take_line = [&block] {
    const std::string_view line = block.substr(0, block.find(kLineEnd));
    block.remove_prefix(line.size() + kLineEnd.size());
    return line;
  };
  take_line();
  while (!block.empty()) {
    const std::string_view line = take_line();
    const size_t name_size = line.find(kNameEnd);
    if (name_size == kNotFound || name_size == 0) return false;
    const std::string_view value = line.substr(name_size + kNameEnd.size());
    if (value.empty()) return false;
    headers_.emplace(line.substr(0, name_size), value);
  }
  return true;
}

HTTPResponse::Progress HTTPResponse::_take_body() {
  const auto length = headers_.find("Content-Length");
  if (length == headers_.end()) return Progress::kMalformed;
  const size_t expected = leading_number(length->second, 10);
  if (expected > kMaxBodySize) return Progress::kTooLarge;
  body_ += unread_;
  body_taken_ += unread_.size();
  unread_.clear();
  return body_.size() >= expected ? Progress::kComplete : Progress::kIncomplete;
}

HTTPResponse::Progress HTTPResponse::_take_chunks() {
  while (true) {
    const size_t line_size = _find_unread(kLineEnd);
    if (line_size == kNotFound) return Progress::kIncomplete;
    const size_t size = leading_number(unread_.substr(0, line_size), 16);

    // The size is the server's word, so nothing is added to it before it is known to fit. What
    // has been taken so far has fitted.
    const size_t start = line_size + kLineEnd.size();
    const size_t room = kMaxBodySize - body_taken_;
    if (size == 0) return start > room ? Progress::kTooLarge : Progress::kComplete;
    const size_t framing = start + kLineEnd.size();
    if (framing > room || size > room - framing) return Progress::kTooLarge;
    if (unread_.size() < framing + size) return Progress::kIncomplete;
    body_.append(unread_, start, size);
    body_taken_ += framing + size;
    _drop_unread(framing + size);
  }
}

}  // namespace kelo
