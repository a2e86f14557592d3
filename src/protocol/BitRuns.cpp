#include "protocol/BitRuns.h"

#include <bit>

namespace kelo {
namespace {

constexpr uint8_t kTopBit = 0x80;

class BitWriter {
 public:
  void write(bool bit) {
    if (size_ % 8 == 0) bytes_.push_back(0xFF);
    if (!bit) bytes_.back() ^= kTopBit >> size_ % 8;
    ++size_;
  }

  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
  size_t size_ = 0;
};

class BitReader {
 public:
  explicit BitReader(ByteSpan bytes) : bytes_(bytes) {}

  bool at_end() const { return position_ / 8 == bytes_.size(); }

  // Requires !at_end().
  bool read() {
    const bool bit = (bytes_[position_ / 8] & kTopBit >> position_ % 8) != 0;
    ++position_;
    return bit;
  }

 private:
  ByteSpan bytes_;
  size_t position_ = 0;
};

// The binary digits of n, led by the groups that tell how many they are.
void write_digit_groups(BitWriter& out, uint32_t n) {
  if (n < 2) return;
  const int top_digit = static_cast<int>(std::bit_width(n)) - 1;
  write_digit_groups(out, top_digit);
  for (int digit = top_digit; digit >= 0; --digit) out.write((n >> digit & 1) != 0);
}

void elias_omega(BitWriter& out, uint32_t n) {
  write_digit_groups(out, n);
  out.write(false);
}

// 0 for a code that is cut off.
uint32_t read_elias_omega(BitReader& in) {
  uint32_t n = 1;
  while (!in.at_end()) {
    if (!in.read()) return n;
    uint32_t group = 1;
    for (; n > 0 && !in.at_end(); --n) group = group << 1 | (in.read() ? 1 : 0);
    n = group;
  }
  return 0;
}

}  // namespace

void BitRuns::append(bool bit, uint32_t count) {
  if (count == 0) return;
  if (lengths.empty()) first = bit;
  const bool starts_run = bit == (lengths.size() % 2 == 0 ? first : !first);
  if (starts_run) lengths.push_back(0);
  lengths.back() += count;
}

Bytes encode_bit_runs(const BitRuns& runs) {
  if (runs.lengths.empty()) return {};
  BitWriter out;
  out.write(runs.first);
  for (uint32_t length : runs.lengths) elias_omega(out, length);
  return out.take();
}

std::optional<BitRuns> decode_bit_runs(ByteSpan bytes, uint32_t max_bits) {
  BitRuns runs;
  BitReader in(bytes);
  if (in.at_end()) return runs;
  runs.first = in.read();
  while (const uint32_t length = read_elias_omega(in)) {
    if (length > max_bits) return std::nullopt;
    max_bits -= length;
    runs.lengths.push_back(length);
  }
  return runs;
}

}  // namespace kelo
