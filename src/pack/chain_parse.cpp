// The fast levels: hash chains over 4-byte prefixes, greedy or lazy.
//
// head[] holds the latest position of each 4-byte hash value and prev[]
// links every position to the one before it with the same hash. prev has
// 32,768 slots, more than the window (or as many as the input has bytes), so
// a link is overwritten only after it has left the window. 4-byte chains
// hold far fewer useless candidates than 3-byte ones; the nearest 3-byte
// match comes from a table of its own that keeps only the latest position of
// each 3-byte hash.
//
// The lazy parse looks one or two positions ahead before it takes a match,
// and moves to a match found there when that match is worth more (four
// points a byte, less the bits its distance takes) by enough to pay for the
// literals spent on the way.
//
// Data that holds no matches (already compressed files, mostly) is searched
// ever more sparsely: after a run of searches that found nothing, the parse
// steps over a growing number of positions between searches, as fast
// compressors do. The positions stepped over still go into the chains, so
// that a later repeat of such data is found at its first search; the first
// match found ends the run. Compressible data rarely goes that long without
// a match, so it keeps its tokens; data that does not compress costs a
// fraction of the search.
#include <algorithm>
#include <cstring>

#include "pack/lz.h"

namespace pack {

namespace {

constexpr unsigned kHashBits = 16;
constexpr unsigned kHash3Bits = 14;
constexpr unsigned kChainSlots = 1u << 15;
// Tokens handed on at a time: the blocks are written batch by batch, so
// memory stays small whatever the input's size.
constexpr size_t kBatch = size_t{1} << 20;
// What a match one or two positions ahead must gain over the current one.
constexpr int kLazyBias[3] = {0, 2, 5};
// Searches in a row without a match before the parse starts stepping over
// positions; the step then grows by one every 2^kSkipShift searches, up to
// kMaxSkip.
constexpr size_t kSkipAfter = 64;
constexpr unsigned kSkipShift = 6;
constexpr size_t kMaxSkip = 16;

inline uint32_t hash3(const uint8_t* p, unsigned bits) {
  uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  return (v * 2654435761u) >> (32 - bits);
}

inline uint32_t hash4(const uint8_t* p, unsigned bits) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return (v * 2654435761u) >> (32 - bits);
}

class HashChains {
 public:
  // Small inputs get small tables: setting them up would cost more than
  // the search. input_end: where the input ends in the whole file (size,
  // when data starts at the file's first byte).
  HashChains(const uint8_t* data, size_t size, size_t input_end) : data_(data), size_(size) {
    unsigned bits = 10;
    while (bits < kHashBits && (size_t{1} << bits) < input_end) ++bits;
    bits_ = bits;
    bits3_ = std::min(bits, kHash3Bits);
    mask_ = static_cast<size_t>(std::min<size_t>(size_t{1} << bits, kChainSlots)) - 1;
    head_.assign(size_t{1} << bits_, -1);
    head3_.assign(size_t{1} << bits3_, -1);
    prev_.assign(mask_ + 1, -1);
  }

  void insert(size_t pos) {
    if (pos + 3 > size_) return;
    head3_[hash3(data_ + pos, bits3_)] = static_cast<int32_t>(pos);
    if (pos + 4 > size_) return;
    uint32_t h = hash4(data_ + pos, bits_);
    prev_[pos & mask_] = head_[h];
    head_[h] = static_cast<int32_t>(pos);
  }

  // Longest match at pos (not yet inserted) longer than min_len; returns its
  // length (0 if none) and sets offset (distance + 1).
  unsigned find(size_t pos, unsigned min_len, unsigned max_chain, unsigned nice, unsigned* offset) const {
    if (pos + 3 > size_) return 0;
    unsigned limit = static_cast<unsigned>(std::min<size_t>(kiv::kMaxMatch, size_ - pos));
    if (nice > limit) nice = limit;
    if (min_len >= limit) return 0;
    const uint8_t* cur = data_ + pos;
    unsigned best = min_len;
    // The next position is most often searched next: its table slots are
    // fetched while this one is searched.
    if (pos + 8 <= size_) {
      __builtin_prefetch(&head_[hash4(cur + 1, bits_)]);
      __builtin_prefetch(&head3_[hash3(cur + 1, bits3_)]);
    }
    // The latest position with the same three bytes: the nearest 3-byte
    // match, which the 4-byte chains below would miss.
    int32_t near = head3_[hash3(cur, bits3_)];
    if (near >= 0 && pos - static_cast<size_t>(near) <= kMaxOffset) {
      unsigned len = match_length(data_ + near, cur, limit);
      if (len > best) {
        best = len;
        *offset = static_cast<unsigned>(pos - static_cast<size_t>(near));
        if (len >= nice) return best;
      }
    }
    if (pos + 4 > size_) return best > min_len ? best : 0;
    int32_t cand = head_[hash4(cur, bits_)];
    while (cand >= 0 && max_chain-- > 0) {
      size_t off = pos - static_cast<size_t>(cand);
      if (off > kMaxOffset) break;
      const uint8_t* p = data_ + cand;
      if (p[best] == cur[best] && p[0] == cur[0] && p[1] == cur[1]) {
        unsigned len = match_length(p, cur, limit);
        if (len > best) {
          best = len;
          *offset = static_cast<unsigned>(off);
          if (len >= nice) break;
        }
      }
      int32_t next = prev_[static_cast<size_t>(cand) & mask_];
      if (next >= cand) break;
      cand = next;
    }
    return best > min_len ? best : 0;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  unsigned bits_, bits3_;
  size_t mask_;  // prev_ slots - 1: at least the window, or the whole input
  // Positions as 32 bits (a segment and its window are far below 2 GiB):
  // half the cache that 64-bit ones take, which the search waits on.
  std::vector<int32_t> head_;
  std::vector<int32_t> head3_;
  std::vector<int32_t> prev_;
};

}  // namespace

void parse_chain(const uint8_t* data, size_t from, size_t to, const ChainParams& params,
                 const std::function<void(const std::vector<Token>&)>& sink, size_t origin) {
  const size_t size = to;
  HashChains chains(data, size, origin + size);
  std::vector<Token> out;
  out.reserve(std::min(kBatch, to - from) + kiv::kMaxMatch);
  // Positions below this are in the chains; the window before from is
  // history that matches may reach.
  size_t inserted = from > kMaxOffset ? from - kMaxOffset : 0;
  auto find = [&](size_t pos, unsigned chain, unsigned* off) {
    while (inserted < pos) chains.insert(inserted++);
    return chains.find(pos, kiv::kMinMatch - 1, chain, params.nice, off);
  };
  // A match's worth: four points a byte, less about the bits its distance
  // takes.
  auto gain = [](unsigned len, unsigned off) {
    return static_cast<int>(4 * len) - static_cast<int>(distance_symbol(off));
  };
  size_t pos = from;
  size_t misses = 0;  // searches in a row that found no match
  while (pos < size) {
    unsigned off = 0;
    unsigned len = find(pos, params.max_chain, &off);
    if (len == 0) {
      size_t step = misses < kSkipAfter ? 1 : std::min(kMaxSkip, 1 + ((misses - kSkipAfter) >> kSkipShift));
      ++misses;
      step = std::min(step, size - pos);
      for (size_t k = 0; k < step; ++k) out.push_back(Token::literal(data[pos + k]));
      pos += step;
      if (out.size() >= kBatch) {
        sink(out);
        out.clear();
      }
      continue;
    }
    // Look one or two positions ahead for a better match; each literal
    // spent on the way must be paid for.
    size_t start = pos;
    for (size_t at = pos; params.lazy > 0 && len < params.nice;) {
      unsigned chain = len >= params.good ? params.max_chain / 4 : params.max_chain;
      bool better = false;
      for (unsigned step = 1; step <= params.lazy && at + step < size; ++step) {
        unsigned off2 = 0;
        unsigned len2 = find(at + step, chain, &off2);
        if (len2 != 0 && gain(len2, off2) > gain(len, off) + kLazyBias[step]) {
          len = len2;
          off = off2;
          start = at + step;
          better = true;
          break;
        }
      }
      if (!better) break;
      at = start;
    }
    misses = 0;
    for (; pos < start; ++pos) out.push_back(Token::literal(data[pos]));
    out.push_back(Token::match(len, off - 1));
    pos += len;
    if (out.size() >= kBatch) {
      sink(out);
      out.clear();
    }
  }
  if (!out.empty()) sink(out);
}

}  // namespace pack
