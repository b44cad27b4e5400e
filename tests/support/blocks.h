// Compressed streams from tokens, for the tests of the compressor's block
// writer: a whole stream of blocks with their own best codes, and the
// bytes a list of tokens stands for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pack/encoder.h"

namespace testsupport {

// Each list of tokens becomes one block with its own best codes (every list
// must hold 1 to 65,536 tokens).
inline std::vector<uint8_t> encode_blocks(const std::vector<std::vector<pack::Token>>& blocks) {
  pack::BitWriter out;
  for (const std::vector<pack::Token>& b : blocks) pack::write_block(out, b.data(), b.size());
  return out.finish();
}

// Applies tokens to rebuild the bytes they stand for (distances as the
// decoder takes them).
inline std::vector<uint8_t> expand_tokens(const std::vector<pack::Token>& tokens) {
  std::vector<uint8_t> out;
  for (const pack::Token& t : tokens) {
    if (!t.is_match()) {
      out.push_back(static_cast<uint8_t>(t.value));
      continue;
    }
    size_t src = out.size() - t.value - 1;  // callers keep distances in range
    for (unsigned k = 0; k < t.length; ++k) out.push_back(out[src + k]);
  }
  return out;
}

}  // namespace testsupport
