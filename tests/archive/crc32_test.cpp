// CRC-32: the standard table and check value, and that the multi-byte
// update gives the bit-by-bit result for every length, alignment and split.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "archive/archive.h"

namespace {

// The CRC computed one bit at a time from the polynomial, independent of
// every table.
uint32_t bitwise_crc(uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int b = 0; b < 8; b++) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

class Crc32Test : public ::testing::Test {
 protected:
  void SetUp() override { crc32_make_table(); }
};

TEST_F(Crc32Test, TableHoldsTheStandardValues) {
  EXPECT_EQ(crc32_table_entry(0), 0u);
  EXPECT_EQ(crc32_table_entry(1), 0x77073096u);
  EXPECT_EQ(crc32_table_entry(128), 0xEDB88320u);
  EXPECT_EQ(crc32_table_entry(255), 0x2D02EF8Du);
  for (unsigned i = 0; i < 256; i++) {
    uint8_t byte = static_cast<uint8_t>(i);
    // One byte fed into a zero CRC leaves exactly its table entry.
    EXPECT_EQ(crc32_table_entry(i), bitwise_crc(0, &byte, 1)) << i;
  }
}

TEST_F(Crc32Test, CheckValueOfTheNineDigits) {
  running_crc = 0xFFFFFFFFu;
  crc32_update("123456789", 9);
  EXPECT_EQ(running_crc, 0x340BC6D9u);
  EXPECT_EQ(running_crc ^ 0xFFFFFFFFu, 0xCBF43926u);
  EXPECT_EQ(crc32_feed(0xFFFFFFFFu, "123456789", 9), 0x340BC6D9u);
}

TEST_F(Crc32Test, EmptyStretchLeavesTheAccumulator) {
  running_crc = 0xFFFFFFFFu;
  crc32_update("x", 0);
  EXPECT_EQ(running_crc ^ 0xFFFFFFFFu, 0u);  // matches a stored CRC of 0
  running_crc = 0x12345678u;
  crc32_update(nullptr, 0);
  EXPECT_EQ(running_crc, 0x12345678u);
}

TEST_F(Crc32Test, EveryLengthAndAlignmentMatchesBitwise) {
  auto data = random_bytes(300, 1);
  for (size_t offset = 0; offset < 8; offset++) {
    for (size_t len = 0; len + offset <= data.size(); len++) {
      uint32_t want = bitwise_crc(0xFFFFFFFFu, data.data() + offset, len);
      running_crc = 0xFFFFFFFFu;
      crc32_update(data.data() + offset, len);
      ASSERT_EQ(running_crc, want) << "offset " << offset << " length " << len;
      ASSERT_EQ(crc32_feed(0xFFFFFFFFu, data.data() + offset, len), want);
    }
  }
}

TEST_F(Crc32Test, SplittingAStretchDoesNotChangeTheResult) {
  auto data = random_bytes(97, 2);
  uint32_t whole = bitwise_crc(0xFFFFFFFFu, data.data(), data.size());
  // Two pieces at every split point, and three pieces at many.
  for (size_t a = 0; a <= data.size(); a++) {
    running_crc = 0xFFFFFFFFu;
    crc32_update(data.data(), a);
    crc32_update(data.data() + a, data.size() - a);
    ASSERT_EQ(running_crc, whole) << a;
    for (size_t b = a; b <= data.size(); b += 7) {
      uint32_t crc = crc32_feed(0xFFFFFFFFu, data.data(), a);
      crc = crc32_feed(crc, data.data() + a, b - a);
      crc = crc32_feed(crc, data.data() + b, data.size() - b);
      ASSERT_EQ(crc, whole) << a << " " << b;
    }
  }
}

TEST_F(Crc32Test, LargeBufferMatchesBitwise) {
  auto data = random_bytes(1 << 20, 3);
  running_crc = 0xFFFFFFFFu;
  crc32_update(data.data(), data.size());
  EXPECT_EQ(running_crc, bitwise_crc(0xFFFFFFFFu, data.data(), data.size()));
}

}  // namespace
