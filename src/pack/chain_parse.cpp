// The fast levels: hash chains over 3-byte prefixes, greedy or lazy.
//
// head[] holds the latest position of each hash value and prev[] links every
// position to the one before it with the same hash. prev has 32,768 slots,
// more than the window, so a link is overwritten only after it has left the
// window. The lazy parse (as in the classic LZ77 compressors) looks one
// position ahead before it takes a match and prefers a literal plus the
// longer match that starts there.
#include <algorithm>

#include "pack/lz.h"

namespace pack {

namespace {

constexpr unsigned kHashBits = 15;
constexpr unsigned kChainSlots = 1u << 15;
constexpr unsigned kChainMask = kChainSlots - 1;

inline uint32_t hash3(const uint8_t* p) {
  uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  return (v * 2654435761u) >> (32 - kHashBits);
}

class HashChains {
 public:
  HashChains(const uint8_t* data, size_t size) : data_(data), size_(size) {
    head_.assign(size_t{1} << kHashBits, -1);
    prev_.assign(kChainSlots, -1);
  }

  void insert(size_t pos) {
    if (pos + 3 > size_) return;
    uint32_t h = hash3(data_ + pos);
    prev_[pos & kChainMask] = head_[h];
    head_[h] = static_cast<int32_t>(pos);
  }

  // Longest match at pos (not yet inserted) longer than min_len; returns its
  // length (0 if none) and sets offset (distance + 1).
  unsigned find(size_t pos, unsigned min_len, unsigned max_chain, unsigned nice,
                unsigned* offset) const {
    if (pos + 3 > size_) return 0;
    unsigned limit = static_cast<unsigned>(std::min<size_t>(kiv::kMaxMatch, size_ - pos));
    if (nice > limit) nice = limit;
    if (min_len >= limit) return 0;
    const uint8_t* cur = data_ + pos;
    unsigned best = min_len;
    int32_t cand = head_[hash3(cur)];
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
      int32_t next = prev_[static_cast<size_t>(cand) & kChainMask];
      if (next >= cand) break;
      cand = next;
    }
    return best > min_len ? best : 0;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  std::vector<int32_t> head_;
  std::vector<int32_t> prev_;
};

}  // namespace

void parse_chain(const uint8_t* data, size_t size, const ChainParams& params,
                 std::vector<Token>& out) {
  HashChains chains(data, size);
  size_t pos = 0;
  // A match found one position ahead by the lazy test, carried over.
  unsigned held_len = 0, held_off = 0;
  while (pos < size) {
    unsigned len, off = 0;
    if (held_len != 0) {
      len = held_len;
      off = held_off;
      held_len = 0;
    } else {
      len = chains.find(pos, kiv::kMinMatch - 1, params.max_chain, params.nice, &off);
    }
    if (len == 0) {
      out.push_back(Token::literal(data[pos]));
      chains.insert(pos);
      ++pos;
      continue;
    }
    if (params.lazy && len < params.nice && pos + 1 < size) {
      chains.insert(pos);
      unsigned chain = len >= params.good ? params.max_chain / 4 : params.max_chain;
      unsigned off2 = 0;
      unsigned len2 = chains.find(pos + 1, len, chain, params.nice, &off2);
      if (len2 > len) {
        out.push_back(Token::literal(data[pos]));
        ++pos;
        held_len = len2;
        held_off = off2;
        continue;
      }
      out.push_back(Token::match(len, off - 1));
      for (size_t k = 1; k < len; ++k) chains.insert(pos + k);
      pos += len;
      continue;
    }
    out.push_back(Token::match(len, off - 1));
    for (size_t k = 0; k < len; ++k) chains.insert(pos + k);
    pos += len;
  }
}

}  // namespace pack
