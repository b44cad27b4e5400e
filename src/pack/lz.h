// The compressor's parsers: from bytes to tokens. Internal to src/pack.
//
// Every match they produce lies wholly inside the data (a match never refers
// to bytes before the entry's first byte), reaches back at most the window
// size (distance at most 26,623) and is 3 to 256 bytes long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "pack/encoder.h"

namespace pack {

inline constexpr unsigned kMaxOffset = kiv::kWindowSize;  // distance + 1

// Length of the common prefix of a and b, at most limit bytes.
inline unsigned match_length(const uint8_t* a, const uint8_t* b, unsigned limit) {
  unsigned n = 0;
  while (n + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    uint64_t diff = x ^ y;
    if (diff != 0) return n + static_cast<unsigned>(__builtin_ctzll(diff) >> 3);
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// How hard the block splitter looks.
struct SplitParams {
  size_t unit;           // tokens per unit; splits fall between units
  unsigned candidates;   // split points looked at per run
  unsigned exact_tries;  // the best of them by estimate measured exactly
  bool header_cost;      // the blocks' codes weigh what they cost to send
};
inline constexpr SplitParams kSplitFast{512, 16, 1, false};
inline constexpr SplitParams kSplitMedium{256, 32, 2, true};
inline constexpr SplitParams kSplitBest{128, 64, 3, true};

struct ChainParams {
  unsigned max_chain;  // candidates looked at per position
  unsigned nice;       // a match this long is taken at once
  unsigned lazy;       // positions looked ahead before a match is taken (0 to 2)
  unsigned good;       // with a match this long already, look at a quarter of the chain
  SplitParams split;
};

// Greedy or lazy parse of the bytes [from, to) over hash chains (the fast
// levels); matches may reach back into the window before from. The tokens
// are handed to sink in batches, in order.
//
// origin is the position in the whole input of data[0], when data holds
// only a stretch of it (a segment and the window before it). The search
// tables are sized for the input up to origin + to, as they would be with
// the whole input at hand, so the tokens do not depend on how the input is
// held.
void parse_chain(const uint8_t* data, size_t from, size_t to, const ChainParams& params,
                 const std::function<void(const std::vector<Token>&)>& sink, size_t origin = 0);

struct OptimalParams {
  unsigned max_depth;     // binary-tree nodes visited per position
  unsigned nice;          // matches this long end the search and are taken whole
  unsigned passes;        // cost-model passes over each chunk
  unsigned block_passes;  // passes over each block with its own codes
  unsigned rounds;        // split-and-parse rounds over each chunk; the smallest is kept
};

// Near-optimal parse of the bytes [from, to) with per-block costs and block
// splitting: the high levels. Matches may reach back into the window before
// from. Appends whole blocks to out. origin as for parse_chain.
void compress_optimal(const uint8_t* data, size_t from, size_t to, const OptimalParams& params, BitWriter& out,
                      size_t origin = 0);

// Where to end blocks so that separate codes pay off: the token index behind
// each block, in order (the last is count). No block exceeds 65,536 tokens.
std::vector<size_t> split_blocks(const Token* tokens, size_t count, const SplitParams& params);

// Splits tokens into blocks where separate codes pay off and writes them.
void write_split_blocks(const Token* tokens, size_t count, const SplitParams& params, BitWriter& out);

// The same blocks, unless with the bits already in out they would take more
// than bit_limit bits: then nothing is written and the result is false. The
// size is known exactly before any bit is written.
bool write_split_blocks_within(const Token* tokens, size_t count, const SplitParams& params, BitWriter& out,
                               uint64_t bit_limit);

// Writes the blocks of tokens that end at ends (token indices, the last the
// count), each with codes_for its tokens, as write_split_blocks_within.
bool write_blocks_within(BitWriter& out, const Token* tokens, const std::vector<size_t>& ends, bool header_cost,
                         uint64_t bit_limit);

}  // namespace pack
