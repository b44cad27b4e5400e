// Length-limited Huffman code lengths by package-merge, and canonical codes.
//
// Package-merge finds the optimal lengths under a length limit L: the used
// symbols, sorted by weight, form the list of the deepest level; each level
// above merges the symbols with the pairs ("packages") of the level below.
// Taking the 2n - 2 cheapest items of the top level and following packages
// down, each symbol's length is the number of levels at which it is taken.
// Within one level the merged list stays sorted and symbols keep their
// order, so the symbols taken at a level are always the cheapest ones: a
// level only needs to remember which of its items are packages.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "pack/encoder.h"

namespace pack {

void build_code_lengths(const uint32_t* freq, unsigned count, unsigned max_length,
                        uint8_t* lengths) {
  std::memset(lengths, 0, count);
  std::vector<unsigned> used;
  used.reserve(count);
  for (unsigned s = 0; s < count; ++s)
    if (freq[s] != 0) used.push_back(s);
  const size_t n = used.size();
  if (n == 0) return;
  if (n == 1) {
    lengths[used[0]] = 1;
    return;
  }
  // Cheapest first; ties by symbol so that the result does not depend on
  // the sort's whims.
  std::sort(used.begin(), used.end(), [&](unsigned a, unsigned b) {
    return freq[a] != freq[b] ? freq[a] < freq[b] : a < b;
  });
  while ((size_t{1} << max_length) < n) ++max_length;  // cannot happen for our alphabets

  // level_is_package[d][k]: item k of the merged list of level d is a
  // package. Level max_length - 1 is the deepest (symbols only).
  std::vector<std::vector<uint8_t>> is_package(max_length);
  std::vector<uint64_t> below;  // weights of the list of the level below
  below.reserve(2 * n);
  for (unsigned s : used) below.push_back(freq[s]);
  is_package[max_length - 1].assign(n, 0);
  std::vector<uint64_t> merged;
  merged.reserve(2 * n);
  for (int d = static_cast<int>(max_length) - 2; d >= 0; --d) {
    merged.clear();
    std::vector<uint8_t>& flags = is_package[d];
    flags.clear();
    size_t packages = below.size() / 2;
    size_t i = 0, p = 0;
    while (i < n || p < packages) {
      uint64_t pw = p < packages ? below[2 * p] + below[2 * p + 1] : UINT64_MAX;
      if (i < n && freq[used[i]] <= pw) {
        merged.push_back(freq[used[i]]);
        flags.push_back(0);
        ++i;
      } else {
        merged.push_back(pw);
        flags.push_back(1);
        ++p;
      }
    }
    below.swap(merged);
  }
  // Follow the selection down from the top level.
  size_t take = 2 * n - 2;
  for (unsigned d = 0; d < max_length && take > 0; ++d) {
    const std::vector<uint8_t>& flags = is_package[d];
    size_t packages = 0;
    for (size_t k = 0; k < take; ++k) packages += flags[k];
    size_t symbols = take - packages;
    for (size_t k = 0; k < symbols; ++k) ++lengths[used[k]];
    take = 2 * packages;
  }
}

void canonical_codes(const uint8_t* lengths, unsigned count, uint16_t* codes) {
  unsigned per_length[kiv::kMaxCodeLength + 2] = {};
  for (unsigned s = 0; s < count; ++s)
    if (lengths[s] <= kiv::kMaxCodeLength) ++per_length[lengths[s]];
  per_length[0] = 0;
  uint32_t next[kiv::kMaxCodeLength + 2] = {};
  uint32_t code = 0;
  for (unsigned len = 1; len <= kiv::kMaxCodeLength; ++len) {
    code = (code + per_length[len - 1]) << 1;
    next[len] = code;
  }
  for (unsigned s = 0; s < count; ++s) {
    unsigned len = lengths[s];
    codes[s] = (len == 0 || len > kiv::kMaxCodeLength) ? 0 : static_cast<uint16_t>(next[len]++);
  }
}

}  // namespace pack
