// The one bit writer of the tests: hand-made compressed streams, most
// significant bit first, as the module's bit input reads them. The last
// byte is kept filled up with zero bits, so bytes() is always a whole
// stream.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

class BitWriter {
 public:
  // The low width bits of value, most significant first.
  void put(uint32_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;) bit((value >> i) & 1u);
  }
  void bit(unsigned b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80u >> (count_ % 8));
    count_++;
  }
  void ones(unsigned n) {
    for (unsigned i = 0; i < n; i++) bit(1);
  }
  // A code length in the 3-bit form with its escape (7 and up: 111, then
  // v - 7 ones and a 0).
  void length(unsigned v) {
    if (v < 7) {
      put(v, 3);
    } else {
      put(7, 3);
      ones(v - 7);
      bit(0);
    }
  }
  uint64_t bit_count() const { return count_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t count_ = 0;
};

}  // namespace testsupport
