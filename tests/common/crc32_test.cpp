// CRC-32: the standard table and check value, the folding constants, and
// that both update methods (carry-less folding where the processor has it,
// and the portable tables) give the bit-by-bit result for every length,
// alignment and split.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "common/crc32.h"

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

// Runs every test with the method the processor selects, with the folding
// held to 128-bit registers (where the processor would pick 256-bit ones),
// and with the portable tables forced.
class Crc32Test : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { crc32_make_table(GetParam() >= 0 ? GetParam() : 2); }
  void TearDown() override { crc32_make_table(); }
};

INSTANTIATE_TEST_SUITE_P(Methods, Crc32Test, ::testing::Values(-1, 1, 0),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return param.param < 0 ? "Selected" : param.param == 1 ? "Narrow" : "Portable";
                         });

TEST(Crc32Constants, FoldingMultipliersAreThePowersOfX) {
  // x^n mod P for n = 8k + 31 is the plain CRC (zero start, no final
  // complement) of k bytes whose only set bit is the very first one, that
  // is of x^(8k-1) times x^32.
  const unsigned powers[4] = {543, 479, 1055, 991};
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ((powers[i] - 31) % 8, 0u);
    std::vector<uint8_t> message((powers[i] - 31) / 8, 0);
    message[0] = 0x01;
    EXPECT_EQ(crc32_fold_constants[i], bitwise_crc(0, message.data(), message.size())) << powers[i];
  }
}

#if defined(__x86_64__)
TEST(Crc32Method, FoldingIsSelectedWhereTheProcessorHasIt) {
  crc32_make_table();
  bool has_pclmul = __builtin_cpu_supports("pclmul");
  bool has_wide = __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2");
  EXPECT_EQ(crc32_method(), !has_pclmul ? 0 : has_wide ? 2 : 1);
}
#endif

TEST_P(Crc32Test, CheckValueOfTheNineDigits) {
  running_crc = 0xFFFFFFFFu;
  crc32_update("123456789", 9);
  EXPECT_EQ(running_crc, 0x340BC6D9u);
  EXPECT_EQ(running_crc ^ 0xFFFFFFFFu, 0xCBF43926u);
  EXPECT_EQ(crc32_feed(0xFFFFFFFFu, "123456789", 9), 0x340BC6D9u);
}

TEST_P(Crc32Test, EmptyStretchLeavesTheAccumulator) {
  running_crc = 0xFFFFFFFFu;
  crc32_update("x", 0);
  EXPECT_EQ(running_crc ^ 0xFFFFFFFFu, 0u);  // matches a stored CRC of 0
  running_crc = 0x12345678u;
  crc32_update(nullptr, 0);
  EXPECT_EQ(running_crc, 0x12345678u);
}

TEST_P(Crc32Test, EveryLengthAndAlignmentMatchesBitwise) {
  auto data = random_bytes(316, 1);
  for (size_t offset = 0; offset < 16; offset++) {
    for (size_t len = 0; len <= 300; len++) {
      uint32_t want = bitwise_crc(0xFFFFFFFFu, data.data() + offset, len);
      running_crc = 0xFFFFFFFFu;
      crc32_update(data.data() + offset, len);
      ASSERT_EQ(running_crc, want) << "offset " << offset << " length " << len;
      ASSERT_EQ(crc32_feed(0xFFFFFFFFu, data.data() + offset, len), want);
    }
  }
}

TEST_P(Crc32Test, SplittingAStretchDoesNotChangeTheResult) {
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

TEST_P(Crc32Test, LargeBufferMatchesBitwise) {
  auto data = random_bytes((1 << 20) + 77, 3);
  const uint32_t want = bitwise_crc(0xFFFFFFFFu, data.data(), data.size());
  running_crc = 0xFFFFFFFFu;
  crc32_update(data.data(), data.size());
  EXPECT_EQ(running_crc, want);
  // The same in the uneven pieces that a decoder hands over, starting at odd
  // places; long runs of one byte value, and of zeros, as well.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t at = 0, piece = 1; at < data.size(); piece = piece * 3 + 1) {
    size_t n = std::min(piece % 40000, data.size() - at);
    crc = crc32_feed(crc, data.data() + at, n);
    at += n;
  }
  EXPECT_EQ(crc, want);
  for (uint8_t fill : {0x00, 0xFF}) {
    std::vector<uint8_t> run(100000, fill);
    EXPECT_EQ(crc32_feed(0xFFFFFFFFu, run.data(), run.size()), bitwise_crc(0xFFFFFFFFu, run.data(), run.size()));
    EXPECT_EQ(crc32_feed(0, run.data(), run.size()), bitwise_crc(0, run.data(), run.size()));
  }
}

}  // namespace
