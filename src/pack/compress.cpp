// pack::compress: picks the parser for the level and writes the blocks.
//
// Levels 1 to 6 parse with hash chains (greedy up to 3, lazy from 4; 6, the
// builder's default, looks two positions ahead) and let the block splitter
// place the headers. Levels 7 to 9 run the near-optimal parser, which
// chooses blocks and tokens together. Segments of 1 MiB are compressed
// independently (so that they can run on several threads), each looking
// back into the window before it. The stream ends with the last block's last
// bit, padded with zero bits to a whole byte: the decoder fetches no byte
// beyond that.
#include "pack/compress.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "pack/encoder.h"
#include "pack/lz.h"

namespace pack {

namespace {

// Inputs are compressed in segments of this size, each on its own if
// threads are at hand; matches reach across segment ends all the same.
constexpr size_t kSegment = size_t{1} << 20;

const ChainParams kChainLevels[] = {
    // max_chain, nice, lazy, good, block splitting
    {4, 16, 0, 0, kSplitFast},        // 1
    {8, 32, 0, 0, kSplitFast},        // 2
    {24, 64, 0, 0, kSplitFast},       // 3
    {16, 64, 1, 16, kSplitMedium},    // 4
    {48, 128, 1, 32, kSplitMedium},   // 5
    {256, 256, 2, 64, kSplitMedium},  // 6
};

const OptimalParams kOptimalLevels[] = {
    // max_depth, nice, passes, block_passes, rounds
    {16, 128, 1, 1, 1},  // 7
    {32, 256, 2, 1, 1},  // 8
    {48, 256, 3, 2, 2},  // 9
};

// One segment's stream and its exact length in bits.
struct Piece {
  std::vector<uint8_t> bytes;
  uint64_t bits = 0;
};

Piece compress_segment(const uint8_t* data, size_t from, size_t to, int level) {
  BitWriter out;
  if (level <= 6) {
    const ChainParams& c = kChainLevels[level - 1];
    parse_chain(data, from, to, c, [&out, &c](const std::vector<Token>& tokens) {
      write_split_blocks(tokens.data(), tokens.size(), c.split, out);
    });
  } else {
    compress_optimal(data, from, to, kOptimalLevels[level - 7], out);
  }
  Piece p;
  p.bits = out.bit_count();
  p.bytes = out.finish();
  return p;
}

}  // namespace

std::vector<uint8_t> compress_parallel(const uint8_t* data, size_t size, int level, unsigned threads) {
  if (size == 0) return {};
  level = std::clamp(level, 1, 9);
  const size_t count = (size + kSegment - 1) / kSegment;
  std::vector<Piece> pieces(count);
  auto work = [&](size_t i) {
    pieces[i] = compress_segment(data, i * kSegment, std::min(size, (i + 1) * kSegment), level);
  };
  threads = static_cast<unsigned>(std::min<size_t>(std::max(threads, 1u), count));
  if (count == 1) {
    work(0);
    return std::move(pieces[0].bytes);
  }
  BitWriter out;
  if (threads == 1) {
    // One at a time, each piece appended and dropped at once.
    for (size_t i = 0; i < count; ++i) {
      work(i);
      out.append(pieces[i].bytes, pieces[i].bits);
      pieces[i] = Piece{};
    }
    return out.finish();
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < count;) work(i);
    });
  for (std::thread& t : pool) t.join();
  for (const Piece& p : pieces) out.append(p.bytes, p.bits);
  return out.finish();
}

std::vector<uint8_t> compress(const uint8_t* data, size_t size, int level) {
  return compress_parallel(data, size, level, 1);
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
