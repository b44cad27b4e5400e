// Block splitting: where a change of statistics pays for a new header.
//
// Tokens beyond what one block holds are first cut evenly into pieces of at
// most 65,536. Within a piece the tokens are grouped in units (128 at the
// high levels), and prefix sums of the units' symbol counts give the counts
// of any run of units at once. A run is split in two at the point, among up
// to 64 evenly spaced ones, whose exact size (real codes, real headers) is
// smallest; only the three points of lowest estimated cost (entropy of each
// side plus a header guess) are measured exactly; the fast levels look at
// fewer points and measure fewer. The split is kept when it pays, and both
// sides are then split the same way.
#include <algorithm>
#include <cmath>
#include <memory>

#include "pack/lz.h"

namespace pack {

namespace {

constexpr unsigned kSyms = kiv::kMainSymbols + kiv::kDistanceSymbols;

// log2(f) for a symbol's count f: from a table for the small counts that
// most symbols have (the values std::log2 gives), computed for the rest.
constexpr uint32_t kLog2Table = 4096;

double log2_of(uint32_t f) {
  static const std::vector<double> table = [] {
    std::vector<double> t(kLog2Table);
    for (uint32_t i = 1; i < kLog2Table; ++i) t[i] = std::log2(static_cast<double>(i));
    return t;
  }();
  return f < kLog2Table ? table[f] : std::log2(static_cast<double>(f));
}

// Splits one piece of at most 65,536 tokens.
class Splitter {
 public:
  Splitter(const Token* tokens, size_t count, const SplitParams& params)
      : count_(count), unit_(params.unit), params_(params) {
    units_ = (count + unit_ - 1) / unit_;
    // Every row is written below, each from the one before: only the first
    // is set here (zeroing the whole table cost more than filling it).
    prefix_.reset(new uint32_t[(units_ + 1) * kSyms]);
    std::fill(&prefix_[0], &prefix_[kSyms], 0u);
    for (size_t u = 0; u < units_; ++u) {
      uint32_t* row = &prefix_[(u + 1) * kSyms];
      const uint32_t* prev = &prefix_[u * kSyms];
      for (unsigned s = 0; s < kSyms; ++s) row[s] = prev[s];
      size_t end = std::min(count, (u + 1) * unit_);
      for (size_t i = u * unit_; i < end; ++i) {
        const Token& t = tokens[i];
        ++row[t.main_symbol()];
        if (t.is_match()) ++row[kiv::kMainSymbols + distance_symbol(t.value)];
      }
    }
  }

  // Block ends, as token counts from the piece's start.
  void run(std::vector<size_t>& ends) { split(0, units_, block_bits(freq(0, units_)), ends); }

 private:
  Frequencies freq(size_t a, size_t b) const {
    Frequencies f;
    const uint32_t* pa = &prefix_[a * kSyms];
    const uint32_t* pb = &prefix_[b * kSyms];
    for (unsigned s = 0; s < kiv::kMainSymbols; ++s) f.main[s] = pb[s] - pa[s];
    for (unsigned s = 0; s < kiv::kDistanceSymbols; ++s)
      f.distance[s] = pb[kiv::kMainSymbols + s] - pa[kiv::kMainSymbols + s];
    return f;
  }

  // Entropy of the run's symbols plus a rough header size, in bits.
  double estimate(size_t a, size_t b) const {
    const uint32_t* pa = &prefix_[a * kSyms];
    const uint32_t* pb = &prefix_[b * kSyms];
    double bits = 0;
    uint64_t total = 0, dtotal = 0;
    unsigned used = 0;
    double sum_flog = 0, dsum_flog = 0;
    for (unsigned s = 0; s < kSyms; ++s) {
      uint32_t f = pb[s] - pa[s];
      if (f == 0) continue;
      double fl = f * log2_of(f);
      if (s < kiv::kMainSymbols) {
        total += f;
        sum_flog += fl;
        ++used;
      } else {
        dtotal += f;
        dsum_flog += fl;
        bits += static_cast<double>(f) * distance_extra_bits(s - kiv::kMainSymbols);
      }
    }
    if (total > 0) bits += total * std::log2(static_cast<double>(total)) - sum_flog;
    if (dtotal > 0) bits += dtotal * std::log2(static_cast<double>(dtotal)) - dsum_flog;
    return bits + 60 + 4.0 * used;
  }

  // whole: the exact size of [a, b) as one block.
  void split(size_t a, size_t b, uint64_t whole, std::vector<size_t>& ends) const {
    if (b - a >= 2) {
      size_t step = std::max<size_t>(1, (b - a) / params_.candidates);
      std::vector<std::pair<double, size_t>> cands;
      for (size_t k = a + step; k < b; k += step) cands.push_back({estimate(a, k) + estimate(k, b), k});
      size_t tries = std::min<size_t>(params_.exact_tries, cands.size());
      std::partial_sort(cands.begin(), cands.begin() + tries, cands.end());
      uint64_t best = whole, best_left = 0, best_right = 0;
      size_t best_k = 0;
      for (size_t i = 0; i < tries; ++i) {
        size_t k = cands[i].second;
        uint64_t left = block_bits(freq(a, k)), right = block_bits(freq(k, b));
        if (left + right < best) {
          best = left + right;
          best_k = k;
          best_left = left;
          best_right = right;
        }
      }
      if (best_k != 0) {
        split(a, best_k, best_left, ends);
        split(best_k, b, best_right, ends);
        return;
      }
    }
    ends.push_back(std::min(count_, b * unit_));
  }

  size_t count_;
  size_t unit_;
  SplitParams params_;
  size_t units_ = 0;
  std::unique_ptr<uint32_t[]> prefix_;
};

}  // namespace

std::vector<size_t> split_blocks(const Token* tokens, size_t count, const SplitParams& params) {
  // Longer runs than one block may hold are first cut evenly into pieces.
  std::vector<size_t> ends;
  size_t pieces = (count + kiv::kMaxBlockSymbols - 1) / kiv::kMaxBlockSymbols;
  for (size_t p = 0; p < pieces; ++p) {
    size_t from = count * p / pieces, to = count * (p + 1) / pieces;
    std::vector<size_t> piece_ends;
    Splitter(tokens + from, to - from, params).run(piece_ends);
    for (size_t e : piece_ends) ends.push_back(from + e);
  }
  return ends;
}

void write_split_blocks(const Token* tokens, size_t count, const SplitParams& params, BitWriter& out) {
  size_t start = 0;
  for (size_t end : split_blocks(tokens, count, params)) {
    write_block(out, tokens + start, end - start, params.header_cost);
    start = end;
  }
}

bool write_split_blocks_within(const Token* tokens, size_t count, const SplitParams& params, BitWriter& out,
                               uint64_t bit_limit) {
  return write_blocks_within(out, tokens, split_blocks(tokens, count, params), params.header_cost, bit_limit);
}

}  // namespace pack
