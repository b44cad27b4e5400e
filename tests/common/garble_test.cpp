// The garbling rule, byte by byte: modifier plus the password's next
// character, the cycle going on across calls where the cursor says, and a
// second pass restoring the data.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/garble.h"

TEST(Garble, EachByteTakesTheModifierPlusTheNextCharacter) {
  const unsigned char pw[] = "ab";
  std::vector<uint8_t> data = {0x00, 0x00, 0x00, 0xFF, 0x10};
  // 'a' = 0x61, 'b' = 0x62; modifier 0xA0 wraps: 0x01, 0x02.
  EXPECT_EQ(garble_block(data.data(), 3, pw, 2, 0xA0, 0), 1u);
  EXPECT_EQ(garble_block(data.data() + 3, 2, pw, 2, 0xA0, 1), 1u);
  EXPECT_EQ(data, (std::vector<uint8_t>{0x01, 0x02, 0x01, 0xFF ^ 0x02, 0x10 ^ 0x01}));

  EXPECT_EQ(garble_block(data.data(), data.size(), pw, 2, 0xA0, 0), 1u);
  EXPECT_EQ(data, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0xFF, 0x10}));
}
