// pack::compress: picks the parser for the level and writes the blocks.
//
// Levels 1 to 6 parse with hash chains (greedy up to 3, lazy from 4; 6, the
// builder's default, looks two positions ahead) and let
// the block splitter place the headers. Levels 7 to 9 run the near-optimal
// parser, which chooses blocks and tokens together. The stream ends with the
// last block's last bit, padded with zero bits to a whole byte: the decoder
// fetches no byte beyond that.
#include "pack/compress.h"

#include "pack/lz.h"

namespace pack {

namespace {

const ChainParams kChainLevels[] = {
    // max_chain, nice, lazy, good
    {4, 16, 0, 0},      // 1
    {8, 32, 0, 0},      // 2
    {24, 64, 0, 0},     // 3
    {16, 64, 1, 16},    // 4
    {48, 128, 1, 32},   // 5
    {256, 256, 2, 64},  // 6
};

const OptimalParams kOptimalLevels[] = {
    // max_depth, nice, passes, block_passes
    {16, 64, 1, 1},    // 7
    {48, 128, 2, 1},   // 8
    {128, 256, 3, 2},  // 9
};

}  // namespace

std::vector<uint8_t> compress(const uint8_t* data, size_t size, int level) {
  if (size == 0) return {};
  if (level < 1) level = 1;
  if (level > 9) level = 9;
  BitWriter out;
  if (level <= 6) {
    parse_chain(data, size, kChainLevels[level - 1], [&out](const std::vector<Token>& tokens) {
      write_split_blocks(tokens.data(), tokens.size(), out);
    });
  } else {
    compress_optimal(data, size, kOptimalLevels[level - 7], out);
  }
  return out.finish();
}

void garble(uint8_t* data, size_t size, std::string_view password, uint8_t modifier) {
  // The module takes the password as a C string: it ends at a zero byte.
  password = password.substr(0, password.find('\0'));
  if (password.empty()) return;
  size_t cursor = 0;
  for (size_t i = 0; i < size; ++i) {
    data[i] ^= static_cast<uint8_t>(modifier + static_cast<uint8_t>(password[cursor]));
    if (++cursor == password.size()) cursor = 0;
  }
}

}  // namespace pack
