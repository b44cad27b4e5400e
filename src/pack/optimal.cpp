// The high levels: binary-tree match finder and near-optimal parsing with
// the blocks' own costs.
//
// Match finder. Positions with the same 3-byte hash form a binary search
// tree ordered by the bytes that follow them, newest at the root. Inserting
// a position walks down from the root; every node it passes shares a prefix
// with it at least as long as the shorter of the two bounds seen so far, so
// the walk yields matches of increasing length, each at the smallest offset
// that reaches it, and re-hangs the nodes it passes under the new root. The
// walk stops after max_depth nodes, at a node that has left the window, or
// at a match of nice bytes (the new root then takes that node's place).
// Every child is older than its parent, so the first node out of the window
// ends the walk: nothing below it is any closer.
//
// Parser. The data is handled in chunks. For each chunk the matches of every
// position are found once; a greedy pass over them gives first statistics;
// then each pass runs a shortest-path search from the chunk's end backwards,
// where a literal costs its code length and a match its length symbol plus
// its distance symbol and extra bits, and the cheapest path's tokens give the
// codes for the next pass. The tokens are then cut into blocks where new
// codes pay off, and each block is parsed once more with its own codes.
// At the best level a second round cuts those tokens into blocks again and
// parses each block again; the smaller of the two rounds is written.
#include <algorithm>

#include "pack/lz.h"

namespace pack {

namespace {

constexpr unsigned kHashBits = 16;
constexpr unsigned kTreeSlots = 1u << 15;  // more than the window
constexpr size_t kChunk = 1u << 19;

inline uint32_t hash3(const uint8_t* p, unsigned bits) {
  uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  return (v * 2654435761u) >> (32 - bits);
}

struct Match {
  uint16_t length;
  uint16_t offset;  // distance + 1, 1 to 26,624
};

class BinaryTrees {
 public:
  // input_end: where the input ends in the whole file (size, when data
  // starts at the file's first byte).
  BinaryTrees(const uint8_t* data, size_t size, size_t input_end) : data_(data), size_(size) {
    // Small inputs get small tables (no slot is then shared by two
    // positions): setting them up would cost more than the search.
    bits_ = 10;
    while (bits_ < kHashBits && (size_t{1} << bits_) < input_end) ++bits_;
    mask_ = std::min<size_t>(size_t{1} << bits_, kTreeSlots) - 1;
    head_.assign(size_t{1} << bits_, -1);
    left_.assign(mask_ + 1, -1);
    right_.assign(mask_ + 1, -1);
  }

  // Inserts pos and, when out is given, stores its matches there (longer
  // each time) and returns their number.
  unsigned insert(size_t pos, unsigned max_depth, unsigned nice, Match* out) {
    if (pos + kiv::kMinMatch > size_) return 0;
    unsigned limit = static_cast<unsigned>(std::min<size_t>(kiv::kMaxMatch, size_ - pos));
    if (nice > limit) nice = limit;
    const uint8_t* cur = data_ + pos;
    uint32_t h = hash3(cur, bits_);
    int32_t cand = head_[h];
    head_[h] = static_cast<int32_t>(pos);
    int32_t* smaller = &left_[pos & mask_];  // where the next smaller node hangs
    int32_t* larger = &right_[pos & mask_];
    unsigned smaller_len = 0, larger_len = 0, best = kiv::kMinMatch - 1, n = 0;
    for (unsigned depth = max_depth;; --depth) {
      if (cand < 0 || pos - static_cast<size_t>(cand) > kMaxOffset || depth == 0) {
        *smaller = *larger = -1;
        return n;
      }
      const uint8_t* p = data_ + cand;
      unsigned len = std::min(smaller_len, larger_len);
      len += match_length(p + len, cur + len, limit - len);
      if (len > best) {
        best = len;
        if (out) out[n++] = Match{static_cast<uint16_t>(len), static_cast<uint16_t>(pos - cand)};
      }
      size_t slot = static_cast<size_t>(cand) & mask_;
      if (len >= nice) {
        *smaller = left_[slot];
        *larger = right_[slot];
        return n;
      }
      if (p[len] < cur[len]) {
        *smaller = cand;
        smaller = &right_[slot];
        cand = *smaller;
        smaller_len = len;
      } else {
        *larger = cand;
        larger = &left_[slot];
        cand = *larger;
        larger_len = len;
      }
    }
  }

 private:
  const uint8_t* data_;
  size_t size_;
  unsigned bits_;
  size_t mask_;  // tree slots - 1
  // Positions as 32 bits, as in the hash chains.
  std::vector<int32_t> head_;
  std::vector<int32_t> left_;
  std::vector<int32_t> right_;
};

// Bit costs of every symbol under one set of codes. A symbol the codes lack
// is priced a little above the longest code: taking it in also costs its
// length in the next header, and usually a break in a run of zero lengths.
struct Costs {
  uint32_t main[kiv::kMainSymbols];
  uint32_t distance[kiv::kDistanceSymbols];  // symbol plus extra bits

  void set(const BlockCodes& codes) {
    unsigned longest = 1;
    for (unsigned s = 0; s < kiv::kMainSymbols; ++s) longest = std::max<unsigned>(longest, codes.main[s]);
    unsigned missing = std::min(longest + 3, 18u);
    for (unsigned s = 0; s < kiv::kMainSymbols; ++s) main[s] = codes.main[s] ? codes.main[s] : missing;
    unsigned dlongest = 1;
    for (unsigned s = 0; s < kiv::kDistanceSymbols; ++s) dlongest = std::max<unsigned>(dlongest, codes.distance[s]);
    unsigned dmissing = std::min(dlongest + 3, 18u);
    for (unsigned s = 0; s < kiv::kDistanceSymbols; ++s)
      distance[s] = (codes.distance[s] ? codes.distance[s] : dmissing) + distance_extra_bits(s);
  }
};

class OptimalParser {
 public:
  OptimalParser(const uint8_t* data, size_t from, size_t to, const OptimalParams& params, size_t origin)
      : data_(data), from_(from), size_(to), params_(params), trees_(data, to, origin + to) {}

  void run(BitWriter& out) {
    // The window before from_ is history that matches may reach.
    for (size_t pos = from_ > kMaxOffset ? from_ - kMaxOffset : 0; pos < from_; ++pos)
      trees_.insert(pos, params_.max_depth, params_.nice, nullptr);
    for (size_t start = from_; start < size_; start += kChunk) {
      size_t end = std::min(size_, start + kChunk);
      find_matches(start, end);
      std::vector<Token> tokens;
      greedy(start, end, tokens);
      BitWriter best;
      std::vector<Token> last;
      bool settled = encode_chunk(start, end, std::move(tokens), params_.passes, best, last);
      // Further rounds split the last round's tokens afresh and parse each
      // block again; the smallest round is kept. A round that changed no
      // token leaves nothing new for the next.
      for (unsigned round = 1; round < params_.rounds && !settled; ++round) {
        BitWriter w;
        settled = encode_chunk(start, end, std::move(last), 0, w, last);
        if (w.bit_count() < best.bit_count()) best = std::move(w);
      }
      uint64_t bits = best.bit_count();
      out.append(best.finish(), bits);
    }
  }

 private:
  // One round over the chunk [start, end): from the statistics of tokens,
  // passes over the whole chunk, the block split and each block's own
  // passes. The blocks are written to out and their tokens left in result.
  // A pass that gives back the tokens it was priced from would give them
  // again and again, so the passes stop there (data without matches, where
  // every pass gives the literals, takes one or two). Returns whether
  // result is the very tokens the blocks were cut from: another round
  // would then cut and parse them the same way.
  bool encode_chunk(size_t start, size_t end, std::vector<Token> tokens, unsigned passes, BitWriter& out,
                    std::vector<Token>& result) {
    for (unsigned pass = 0; pass < passes; ++pass) {
      Frequencies f;
      f.add(tokens.data(), tokens.size());
      costs_.set(codes_for(f));
      if (!parse(start, end, tokens)) break;
    }
    // Cut into blocks, then parse each block once more with its own codes.
    std::vector<size_t> ends = split_blocks(tokens.data(), tokens.size(), kSplitBest);
    size_t first = 0, pos = start;
    std::vector<Token> block;
    result.clear();
    bool same = true;
    for (size_t last : ends) {
      size_t bytes = 0;
      for (size_t i = first; i < last; ++i) bytes += tokens[i].is_match() ? tokens[i].length : 1;
      block.assign(tokens.begin() + first, tokens.begin() + last);
      for (unsigned pass = 0; pass < params_.block_passes; ++pass) {
        Frequencies f;
        f.add(block.data(), block.size());
        costs_.set(codes_for(f));
        if (!parse(pos, pos + bytes, block)) break;
        same = false;
      }
      write_split_blocks(block.data(), block.size(), kSplitBest, out);
      result.insert(result.end(), block.begin(), block.end());
      pos += bytes;
      first = last;
    }
    return same;
  }

  void find_matches(size_t start, size_t end) {
    chunk_start_ = start;
    first_.assign(end - start + 1, 0);
    matches_.clear();
    // Room for four matches a position from the start: a list that grows
    // by doubling would hold its old and new copies at once, and memory
    // reserved but not reached is never touched, so it costs nothing.
    matches_.reserve(4 * kChunk);
    Match found[kiv::kMaxMatch + 1];
    // Positions inside a long match are searched too: a parse that leaves
    // the long match a few bytes early, or enters it late, to line up the
    // next match needs them. A search there ends at once on the nice match.
    for (size_t pos = start; pos < end; ++pos) {
      first_[pos - start] = static_cast<uint32_t>(matches_.size());
      unsigned n = trees_.insert(pos, params_.max_depth, params_.nice, found);
      matches_.insert(matches_.end(), found, found + n);
    }
    first_[end - start] = static_cast<uint32_t>(matches_.size());
  }

  void greedy(size_t start, size_t end, std::vector<Token>& tokens) const {
    for (size_t pos = start; pos < end;) {
      uint32_t a = first_[pos - start], b = first_[pos - start + 1];
      unsigned len = 0, off = 0;
      if (b > a) {
        len = std::min<size_t>(matches_[b - 1].length, end - pos);
        off = matches_[b - 1].offset;
      }
      if (len >= kiv::kMinMatch) {
        tokens.push_back(Token::match(len, off - 1));
        pos += len;
      } else {
        tokens.push_back(Token::literal(data_[pos]));
        ++pos;
      }
    }
  }

  // The cheapest tokens for the bytes [from, to) under costs_, in place of
  // those in tokens; the matches found for the chunk that starts at
  // chunk_start_ are cut at to. Returns whether any token changed.
  bool parse(size_t from, size_t to, std::vector<Token>& tokens) {
    size_t n = to - from;
    cost_.assign(n + 1, 0);
    len_.assign(n, 0);
    off_.assign(n, 0);
    size_t base = from - chunk_start();
    for (size_t i = n; i-- > 0;) {
      uint32_t best = costs_.main[data_[from + i]] + cost_[i + 1];
      unsigned best_len = 0, best_off = 0;
      uint32_t a = first_[base + i], b = first_[base + i + 1];
      unsigned room = static_cast<unsigned>(std::min<size_t>(kiv::kMaxMatch, n - i));
      unsigned len = kiv::kMinMatch;
      for (uint32_t k = a; k < b && len <= room; ++k) {
        const Match& m = matches_[k];
        uint32_t dcost = costs_.distance[distance_symbol(m.offset - 1u)];
        unsigned top = std::min<unsigned>(m.length, room);
        // A match of nice bytes or more is only taken whole: its shorter
        // forms rarely win, and in long runs trying them all costs the most.
        if (m.length >= params_.nice && top == m.length) len = top;
        for (; len <= top; ++len) {
          uint32_t c = costs_.main[len + 253] + dcost + cost_[i + len];
          if (c < best) {
            best = c;
            best_len = len;
            best_off = m.offset;
          }
        }
      }
      cost_[i] = best;
      len_[i] = static_cast<uint16_t>(best_len);
      off_[i] = static_cast<uint16_t>(best_off);
    }
    // Each old token is compared before its place is written.
    const size_t old_count = tokens.size();
    size_t k = 0;
    unsigned differ = 0;
    for (size_t i = 0; i < n; ++k) {
      Token now;
      if (len_[i] == 0) {
        now = Token::literal(data_[from + i]);
        ++i;
      } else {
        now = Token::match(len_[i], off_[i] - 1u);
        i += len_[i];
      }
      if (k < old_count) {
        differ |= static_cast<unsigned>(tokens[k].length ^ now.length) | (tokens[k].value ^ now.value);
        tokens[k] = now;
      } else {
        tokens.push_back(now);
      }
    }
    const bool changed = differ != 0 || k != old_count;
    tokens.resize(k);
    return changed;
  }

  size_t chunk_start() const { return chunk_start_; }

  const uint8_t* data_;
  size_t from_;
  size_t size_;  // the end of the bytes parsed
  OptimalParams params_;
  BinaryTrees trees_;
  size_t chunk_start_ = 0;
  std::vector<uint32_t> first_;  // per chunk position: its first match
  std::vector<Match> matches_;
  Costs costs_{};
  std::vector<uint32_t> cost_;
  std::vector<uint16_t> len_;
  std::vector<uint16_t> off_;
};

}  // namespace

void compress_optimal(const uint8_t* data, size_t from, size_t to, const OptimalParams& params, BitWriter& out,
                      size_t origin) {
  OptimalParser parser(data, from, to, params, origin);
  parser.run(out);
}

}  // namespace pack
