// Block splitting: where a change of statistics pays for a new header.
//
// The tokens are grouped in units of a few hundred, and prefix sums of the
// units' symbol counts give the counts of any run of units at once. A run is
// split in two where the estimated cost (entropy of each side plus a header
// guess) is lowest, among up to 64 evenly spaced points; the split is kept
// when the exact sizes (real codes, real headers) say it pays, or always when
// the run holds more tokens than a block may. Both sides are then split the
// same way.
#include <algorithm>
#include <cmath>

#include "pack/lz.h"

namespace pack {

namespace {

constexpr size_t kUnit = 512;
constexpr unsigned kCandidates = 64;
constexpr unsigned kSyms = kiv::kMainSymbols + kiv::kDistanceSymbols;

struct Counts {
  uint32_t c[kSyms];
};

class Splitter {
 public:
  Splitter(const Token* tokens, size_t count) : tokens_(tokens), count_(count) {
    units_ = (count + kUnit - 1) / kUnit;
    prefix_.resize((units_ + 1) * kSyms, 0);
    for (size_t u = 0; u < units_; ++u) {
      uint32_t* row = &prefix_[(u + 1) * kSyms];
      const uint32_t* prev = &prefix_[u * kSyms];
      for (unsigned s = 0; s < kSyms; ++s) row[s] = prev[s];
      size_t end = std::min(count, (u + 1) * kUnit);
      for (size_t i = u * kUnit; i < end; ++i) {
        const Token& t = tokens[i];
        ++row[t.main_symbol()];
        if (t.is_match()) ++row[kiv::kMainSymbols + distance_symbol(t.value)];
      }
    }
  }

  void run(std::vector<size_t>& ends) { split(0, units_, ends); }

 private:
  size_t tokens_in(size_t a, size_t b) const { return std::min(count_, b * kUnit) - a * kUnit; }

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
      double fl = f * std::log2(static_cast<double>(f));
      if (s < kiv::kMainSymbols) {
        total += f;
        sum_flog += fl;
        ++used;
      } else {
        unsigned d = s - kiv::kMainSymbols;
        dtotal += f;
        dsum_flog += fl;
        bits += static_cast<double>(f) * distance_extra_bits(d);
      }
    }
    if (total > 0) bits += total * std::log2(static_cast<double>(total)) - sum_flog;
    if (dtotal > 0) bits += dtotal * std::log2(static_cast<double>(dtotal)) - dsum_flog;
    return bits + 60 + 4.0 * used;
  }

  void emit(size_t, size_t b, std::vector<size_t>& ends) const {
    ends.push_back(std::min(count_, b * kUnit));
  }

  void split(size_t a, size_t b, std::vector<size_t>& ends) const {
    if (a >= b) return;
    bool must = tokens_in(a, b) > kiv::kMaxBlockSymbols;
    if (b - a < 2) {
      emit(a, b, ends);
      return;
    }
    size_t step = std::max<size_t>(1, (b - a) / kCandidates);
    size_t best_k = a + (b - a) / 2;
    double best = 1e300;
    for (size_t k = a + step; k < b; k += step) {
      double e = estimate(a, k) + estimate(k, b);
      if (e < best) {
        best = e;
        best_k = k;
      }
    }
    if (!must) {
      uint64_t whole = block_bits(freq(a, b));
      uint64_t parts = block_bits(freq(a, best_k)) + block_bits(freq(best_k, b));
      if (parts >= whole) {
        emit(a, b, ends);
        return;
      }
    }
    split(a, best_k, ends);
    split(best_k, b, ends);
  }

  const Token* tokens_;
  size_t count_;
  size_t units_ = 0;
  std::vector<uint32_t> prefix_;
};

}  // namespace

std::vector<size_t> split_blocks(const Token* tokens, size_t count) {
  std::vector<size_t> ends;
  if (count == 0) return ends;
  Splitter s(tokens, count);
  s.run(ends);
  return ends;
}

void write_split_blocks(const Token* tokens, size_t count, BitWriter& out) {
  size_t start = 0;
  for (size_t end : split_blocks(tokens, count)) {
    write_block(out, tokens + start, end - start);
    start = end;
  }
}

}  // namespace pack
