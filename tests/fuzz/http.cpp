// An HTTP response, which must parse to the same result however it is cut into reads.

#include <cstdlib>

#include "base/Bytes.h"
#include "net/HTTPResponse.h"

namespace kelo {
namespace {

std::pair<HTTPResponse::Progress, int> parse(std::string_view text, size_t read_size) {
  HTTPResponse response;
  auto progress = HTTPResponse::Progress::kIncomplete;
  for (size_t at = 0; at < text.size() && progress == HTTPResponse::Progress::kIncomplete;
       at += read_size) {
    progress = response.feed(text.substr(at, read_size));
  }
  return {progress, response.status()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = text_of({data, size});
  if (parse(text, size) != parse(text, 1 + size % 7)) std::abort();
  return 0;
}

}  // namespace kelo
