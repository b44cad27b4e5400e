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

#include "pack/encoder.h"

namespace pack {

namespace {
constexpr unsigned kMaxSymbols = 512;  // the largest alphabet is 510
constexpr unsigned kMaxLevels = 32;
}  // namespace

void build_code_lengths(const uint32_t* freq, unsigned count, unsigned max_length, uint8_t* lengths) {
  std::memset(lengths, 0, count);
  unsigned used[kMaxSymbols];
  size_t n = 0;
  for (unsigned s = 0; s < count && s < kMaxSymbols; ++s)
    if (freq[s] != 0) used[n++] = s;
  if (n == 0) return;
  if (n == 1) {
    lengths[used[0]] = 1;
    return;
  }
  // Cheapest first; ties by symbol so that the result does not depend on
  // the sort's whims. Sorted as one key each (count, then symbol): plain
  // integers sort several times faster than through the counts.
  uint64_t keys[kMaxSymbols];
  for (size_t i = 0; i < n; ++i) keys[i] = uint64_t{freq[used[i]]} << 32 | used[i];
  std::sort(keys, keys + n);
  for (size_t i = 0; i < n; ++i) used[i] = static_cast<unsigned>(keys[i]);
  if (max_length > kMaxLevels) max_length = kMaxLevels;
  while ((size_t{1} << max_length) < n) ++max_length;  // cannot happen for our alphabets

  // is_package[d][k]: item k of the merged list of level d is a package.
  // Level max_length - 1 is the deepest (symbols only).
  uint8_t is_package[kMaxLevels][2 * kMaxSymbols];
  uint64_t lists[2][2 * kMaxSymbols];
  uint64_t* below = lists[0];
  uint64_t* merged = lists[1];
  size_t below_n = n;
  for (size_t i = 0; i < n; ++i) below[i] = freq[used[i]];
  std::memset(is_package[max_length - 1], 0, n);
  for (int d = static_cast<int>(max_length) - 2; d >= 0; --d) {
    uint8_t* flags = is_package[d];
    size_t packages = below_n / 2;
    size_t i = 0, p = 0, m = 0;
    while (i < n || p < packages) {
      uint64_t pw = p < packages ? below[2 * p] + below[2 * p + 1] : UINT64_MAX;
      if (i < n && freq[used[i]] <= pw) {
        merged[m] = freq[used[i]];
        flags[m++] = 0;
        ++i;
      } else {
        merged[m] = pw;
        flags[m++] = 1;
        ++p;
      }
    }
    std::swap(below, merged);
    below_n = m;
  }
  // Follow the selection down from the top level.
  size_t take = 2 * n - 2;
  for (unsigned d = 0; d < max_length && take > 0; ++d) {
    const uint8_t* flags = is_package[d];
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
