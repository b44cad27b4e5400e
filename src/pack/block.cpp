// The block writer: a block's header (size, code-length code, main lengths,
// distance code) and its symbols.
//
// The main code's lengths are sent as symbols of the code-length code: 0 for
// one zero length, 1 with 4 bits for 3 to 18 zeros, 2 with 9 bits for 20 to
// 531 zeros, 3 to 18 for the lengths 1 to 16. The two small codes send their
// own lengths directly: 0 to 6 in 3 bits, 7 and up as 111, one 1 bit per step
// above 7, and a closing 0. After the code-length code's third length, 2 bits
// give a number of zero lengths (0 to 3) skipped there. A code with at most
// one used symbol is sent in its one-symbol form, a zero count and the
// symbol; decoding it then takes no bits at all.
//
// The lengths of the two small codes are chosen with their own description
// in mind: long codes are dear to send (7 bits and more take 4 and more),
// so a few length limits are tried and the cheapest total kept. The main
// code's lengths are refined the same way: a length the code-length code
// sends cheaply may beat the optimal one by more than the symbols lose.
// The zero runs between the main lengths are cut where the code-length
// code's costs make it cheapest (three single zeros may beat a short run).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "pack/encoder.h"

namespace pack {

namespace {

constexpr unsigned kMain = kiv::kMainSymbols;
constexpr unsigned kDist = kiv::kDistanceSymbols;
constexpr unsigned kCl = kiv::kCodeLengthSymbols;
constexpr unsigned kSmallCountBits = 5;
constexpr unsigned kMainCountBits = 9;
// Length limits tried for the small codes, the unlimited one first: a limit
// at or above its longest length changes nothing.
constexpr unsigned kLimits[] = {16, 8, 7, 6, 5};

unsigned used_count(const uint8_t* lengths, unsigned count, unsigned* only) {
  unsigned used = 0;
  *only = 0;
  for (unsigned s = 0; s < count; ++s)
    if (lengths[s] != 0) {
      ++used;
      *only = s;
    }
  return used;
}

bool complete(const uint8_t* lengths, unsigned count) {
  uint32_t sum = 0;
  for (unsigned s = 0; s < count; ++s) {
    if (lengths[s] > kiv::kMaxCodeLength) return false;
    if (lengths[s] != 0) sum += 1u << (kiv::kMaxCodeLength - lengths[s]);
  }
  return sum == (1u << kiv::kMaxCodeLength);
}

unsigned small_length_bits(unsigned len) { return len < 7 ? 3 : len - 3; }

// Bits of a small code's description.
uint64_t small_code_bits(const uint8_t* lengths, unsigned count, bool special) {
  unsigned only;
  if (used_count(lengths, count, &only) <= 1) return 2 * kSmallCountBits;
  unsigned n = count;
  while (lengths[n - 1] == 0) --n;
  uint64_t bits = kSmallCountBits;
  for (unsigned i = 0; i < n;) {
    bits += small_length_bits(lengths[i]);
    ++i;
    if (special && i == kiv::kCodeLengthSpecialIndex) {
      bits += 2;
      unsigned z = 0;
      while (z < 3 && i + z < n && lengths[i + z] == 0) ++z;
      i += z;
    }
  }
  return bits;
}

// The lengths of a small code (count symbols, special: the code-length
// code) for these frequencies that are cheapest with their description,
// tried at a few length limits. Returns the description plus the coded
// symbols, in bits.
uint64_t cheapest_small_code(const uint32_t* freq, unsigned count, bool special, uint8_t* lengths) {
  uint64_t best = UINT64_MAX;
  unsigned longest = 16;
  for (unsigned limit : kLimits) {
    if (limit >= longest && limit != 16) continue;  // the same lengths as without a limit
    static_assert(kiv::kCodeLengthSymbols >= kiv::kDistanceSymbols);
    uint8_t len[kiv::kCodeLengthSymbols];
    build_code_lengths(freq, count, limit, len);
    if (limit == 16) longest = *std::max_element(len, len + count);
    unsigned only;
    uint64_t bits = small_code_bits(len, count, special);
    if (used_count(len, count, &only) > 1)
      for (unsigned s = 0; s < count; ++s) bits += uint64_t{freq[s]} * len[s];
    if (bits < best) {
      best = bits;
      std::memcpy(lengths, len, count);
    }
  }
  return best;
}

void write_small_code(BitWriter& out, const uint8_t* lengths, unsigned count, bool special) {
  unsigned only;
  if (used_count(lengths, count, &only) <= 1) {
    out.put(0, kSmallCountBits);
    out.put(only, kSmallCountBits);
    return;
  }
  unsigned n = count;
  while (lengths[n - 1] == 0) --n;
  out.put(n, kSmallCountBits);
  for (unsigned i = 0; i < n;) {
    unsigned len = lengths[i];
    if (len < 7) {
      out.put(len, 3);
    } else {
      // 111, then len - 7 ones, then 0.
      out.put(7, 3);
      out.put((1u << (len - 7)) - 1, len - 7);
      out.put(0, 1);
    }
    ++i;
    if (special && i == kiv::kCodeLengthSpecialIndex) {
      unsigned z = 0;
      while (z < 3 && i + z < n && lengths[i + z] == 0) ++z;
      out.put(z, 2);
      i += z;
    }
  }
}

// The main lengths as code-length symbols.
struct LengthItem {
  uint8_t symbol;
  uint8_t extra_bits;
  uint16_t extra;
};

struct MainPlan {
  bool single = false;
  unsigned only = 0;
  unsigned count = 0;  // lengths sent
  std::vector<LengthItem> items;
  uint8_t cl[kCl] = {};
  uint64_t bits = 0;  // code-length code + main lengths
};

// The cost of a run symbol that the code-length code lacks: the cuts below
// then do without it.
constexpr uint32_t kUnusable = 1u << 24;

// The zero runs between the main lengths are sent as code-length symbols
// 0 (one zero), 1 (3 to 18) and 2 (20 to 531), whose costs, extra bits
// included, are given. how[r] for r up to longest: the zeros that the last
// symbol of the cheapest way to send a run of r zeros covers. Runs never exceed 510, so
// a long run symbol can always follow the cheapest way to send any r - 20
// or fewer.
void cut_runs(const uint32_t cost[3], unsigned longest, uint16_t* how) {
  uint32_t best[kMain + 1];             // best[r]: the cost of a run of r zeros
  uint32_t prefix_min = kUnusable * 4;  // over best[0 .. r - 20]
  unsigned prefix_at = 0;
  best[0] = 0;
  how[0] = 0;
  // window: the indices j in [r - 18, r - 3] whose best[j] no later index
  // in the window matches or beats, oldest first, so the front is the
  // cheapest start for a short run symbol (the latest among equals).
  uint16_t window[32];
  unsigned front = 0, back = 0;  // positions in window, mod 32
  for (unsigned r = 1; r <= longest; ++r) {
    uint32_t b = best[r - 1] + cost[0];
    unsigned h = 1;
    if (r >= 3) {
      unsigned j = r - 3;
      while (back != front && best[window[(back - 1) & 31]] >= best[j]) --back;
      window[back++ & 31] = static_cast<uint16_t>(j);
      if (window[front & 31] + 18u < r) ++front;
      unsigned at = window[front & 31];
      if (best[at] + cost[1] < b) {
        b = best[at] + cost[1];
        h = r - at;
      }
    }
    if (r >= 20) {
      if (best[r - 20] < prefix_min) {
        prefix_min = best[r - 20];
        prefix_at = r - 20;
      }
      if (prefix_min + cost[2] < b) {
        b = prefix_min + cost[2];
        h = r - prefix_at;
      }
    }
    best[r] = b;
    how[r] = static_cast<uint16_t>(h);
  }
}

// The first lengths [0, n) as code-length symbols, the zero runs cut by how.
void plan_items(const uint8_t* lengths, unsigned n, const uint16_t* how, std::vector<LengthItem>& items) {
  items.clear();
  LengthItem run_items[kMain];
  for (unsigned i = 0; i < n;) {
    if (lengths[i] != 0) {
      items.push_back({static_cast<uint8_t>(lengths[i] + 2), 0, 0});
      ++i;
      continue;
    }
    unsigned run = 0;
    while (i + run < n && lengths[i + run] == 0) ++run;
    i += run;
    unsigned m = 0;
    for (unsigned r = run; r > 0; r -= how[r]) {
      unsigned k = how[r];
      if (k == 1) run_items[m++] = {0, 0, 0};
      else if (k <= 18) run_items[m++] = {1, 4, static_cast<uint16_t>(k - 3)};
      else run_items[m++] = {2, 9, static_cast<uint16_t>(k - 20)};
    }
    items.insert(items.end(), run_items, run_items + m);
  }
}

void plan_main(const uint8_t* lengths, MainPlan& plan, unsigned rounds = 2) {
  plan.items.clear();
  std::memset(plan.cl, 0, sizeof plan.cl);
  if (used_count(lengths, kMain, &plan.only) <= 1) {
    plan.single = true;
    plan.bits = 2 * kSmallCountBits + 2 * kMainCountBits;
    return;
  }
  plan.single = false;
  unsigned n = kMain;
  while (lengths[n - 1] == 0) --n;
  plan.count = n;
  // The runs are first cut as if each code-length symbol took one bit (plus
  // its extra bits), then again for the costs of the code that cut gave,
  // while the total shrinks: a run symbol is worth its cost only when the
  // code makes it cheap. The first cut is the same for every block.
  static const std::vector<uint16_t> first_cut = [] {
    const uint32_t one_bit[3] = {1, 1 + 4, 1 + 9};
    std::vector<uint16_t> how(kMain + 1);
    cut_runs(one_bit, kMain, how.data());
    return how;
  }();
  unsigned longest_run = 0;
  for (unsigned i = 0; i < n;) {
    unsigned run = 0;
    while (i + run < n && lengths[i + run] == 0) ++run;
    longest_run = std::max(longest_run, run);
    i += run + 1;
  }
  uint32_t cost[3] = {};
  uint16_t how[kMain + 1];
  std::vector<LengthItem> items;
  plan.bits = UINT64_MAX;
  for (unsigned round = 0; round < rounds; ++round) {
    if (round > 0) cut_runs(cost, longest_run, how);
    plan_items(lengths, n, round == 0 ? first_cut.data() : how, items);
    uint32_t freq[kCl] = {};
    uint64_t extra = 0;
    for (const LengthItem& it : items) {
      ++freq[it.symbol];
      extra += it.extra_bits;
    }
    uint8_t round_cl[kCl] = {};
    const uint64_t round_bits = cheapest_small_code(freq, kCl, true, round_cl) + kMainCountBits + extra;
    if (round_bits >= plan.bits) break;
    plan.bits = round_bits;
    plan.items.swap(items);
    std::memcpy(plan.cl, round_cl, sizeof round_cl);
    unsigned only;
    bool single = used_count(round_cl, kCl, &only) <= 1;
    for (unsigned s = 0; s < 3; ++s) {
      uint32_t extra_bits = s == 0 ? 0 : s == 1 ? 4 : 9;
      cost[s] = round_cl[s] == 0 ? kUnusable : (single ? 0 : round_cl[s]) + extra_bits;
    }
  }
}

void write_main(BitWriter& out, const MainPlan& plan) {
  if (plan.single) {
    out.put(0, kSmallCountBits);  // the code-length code is read all the same
    out.put(0, kSmallCountBits);
    out.put(0, kMainCountBits);
    out.put(plan.only, kMainCountBits);
    return;
  }
  write_small_code(out, plan.cl, kCl, true);
  unsigned only;
  bool single = used_count(plan.cl, kCl, &only) <= 1;
  uint16_t codes[kCl];
  canonical_codes(plan.cl, kCl, codes);
  out.put(plan.count, kMainCountBits);
  for (const LengthItem& it : plan.items) {
    if (!single) out.put(codes[it.symbol], plan.cl[it.symbol]);
    out.put(it.extra, it.extra_bits);
  }
}

// Distance code lengths for these frequencies, cheapest with description.
void choose_distance(const uint32_t* freq, uint8_t* lengths) { cheapest_small_code(freq, kDist, false, lengths); }

// Main-code lengths with their own description in mind. Each used symbol
// costs its length times its frequency plus what its length costs to send
// in the code-length code; for the code-length code of the current lengths
// those costs are known, and a Lagrange multiplier on the Kraft sum turns
// the choice into one per symbol. The result is kept only when its exact
// total is smaller.
uint64_t main_total(const uint32_t* freq, const uint8_t* len, MainPlan& plan) {
  plan_main(len, plan);
  uint64_t bits = plan.bits;
  for (unsigned s = 0; s < kMain; ++s) bits += uint64_t{freq[s]} * len[s];
  return bits;
}

void refine_main(const uint32_t* freq, uint8_t* len) {
  constexpr unsigned kTop = kiv::kMaxCodeLength;
  constexpr uint32_t kFull = 1u << kTop;
  // Symbols of equal count and equal optimal length choose alike, so the
  // choice is made once per group. Groups are sorted by count, highest
  // first (ties by symbol, so that the result is reproducible).
  unsigned order[kMain];
  unsigned n = 0;
  for (unsigned s = 0; s < kMain; ++s)
    if (freq[s] != 0) order[n++] = s;
  if (n <= 2) return;
  std::sort(order, order + n, [&](unsigned a, unsigned b) {
    if (freq[a] != freq[b]) return freq[a] > freq[b];
    if (len[a] != len[b]) return len[a] < len[b];
    return a < b;
  });
  struct Group {
    uint32_t freq;
    unsigned first, count;  // order[first .. first + count - 1]
    unsigned lo, hi;        // lengths considered
    unsigned pick;
  };
  Group groups[kMain];
  unsigned g = 0;
  for (unsigned k = 0; k < n; ++k) {
    unsigned s = order[k];
    if (g > 0 && groups[g - 1].freq == freq[s] && len[order[groups[g - 1].first]] == len[s]) {
      ++groups[g - 1].count;
      continue;
    }
    unsigned l = len[s];
    groups[g++] = Group{freq[s], k, 1, l > 3 ? l - 2 : 1, std::min(l + 2u, kTop), l};
  }

  MainPlan plan, trial_plan;
  uint64_t best = main_total(freq, len, plan);
  uint8_t trial[kMain];
  for (unsigned round = 0; round < 2; ++round) {
    unsigned only;
    bool single = used_count(plan.cl, kCl, &only) <= 1;
    unsigned longest = *std::max_element(plan.cl, plan.cl + kCl);
    double cost[kTop + 1];
    for (unsigned v = 1; v <= kTop; ++v)
      cost[v] = single ? (plan.cl[v + 2] ? 0 : 2) : plan.cl[v + 2] ? plan.cl[v + 2] : longest + 1;
    // Each group's best length with a price of lambda per unit of the
    // Kraft sum (2^16 for the whole code); returns the sum.
    auto pick = [&](double lambda) {
      uint64_t kraft = 0;
      for (unsigned k = 0; k < g; ++k) {
        Group& gr = groups[k];
        double bestc = 1e300;
        for (unsigned v = gr.lo; v <= gr.hi; ++v) {
          double c = double(gr.freq) * v + cost[v] + lambda * double(1u << (kTop - v));
          if (c < bestc) {
            bestc = c;
            gr.pick = v;
          }
        }
        kraft += uint64_t{gr.count} << (kTop - gr.pick);
      }
      return kraft;
    };
    double lo = 0, hi = 1;
    while (pick(hi) > kFull) hi *= 2;
    for (int it = 0; it < 12; ++it) {
      double mid = (lo + hi) / 2;
      if (pick(mid) > kFull) lo = mid;
      else hi = mid;
    }
    uint64_t kraft = pick(hi);
    // Fill the slack: shorten the symbol that gains most (or loses least).
    // Within one length that is the most frequent symbol, so each length
    // keeps its symbols in count order and offers the first.
    std::vector<unsigned> at[kTop + 1];
    for (unsigned k = 0; k < g; ++k)
      for (unsigned i = 0; i < groups[k].count; ++i) at[groups[k].pick].push_back(order[groups[k].first + i]);
    size_t head[kTop + 1] = {};
    while (kraft < kFull) {
      uint64_t slack = kFull - kraft;
      double bestd = 1e300;
      unsigned bv = 0;
      for (unsigned v = 2; v <= kTop; ++v) {
        if (head[v] == at[v].size() || (1u << (kTop - v)) > slack) continue;
        double d = cost[v - 1] - cost[v] - double(freq[at[v][head[v]]]);
        if (d < bestd) {
          bestd = d;
          bv = v;
        }
      }
      if (bv == 0) break;
      unsigned s = at[bv][head[bv]++];
      kraft += 1u << (kTop - bv);
      // Into the shorter length's list, in count order among its symbols
      // not yet offered.
      std::vector<unsigned>& to = at[bv - 1];
      size_t i = to.size();
      to.push_back(s);
      while (i > head[bv - 1] && (freq[to[i - 1]] < freq[s] || (freq[to[i - 1]] == freq[s] && to[i - 1] > s))) {
        to[i] = to[i - 1];
        --i;
      }
      to[i] = s;
    }
    if (kraft != kFull) break;
    std::memset(trial, 0, sizeof trial);
    for (unsigned v = 1; v <= kTop; ++v)
      for (size_t i = head[v]; i < at[v].size(); ++i) trial[at[v][i]] = static_cast<uint8_t>(v);
    uint64_t total = main_total(freq, trial, trial_plan);
    if (total >= best) break;
    best = total;
    std::memcpy(len, trial, kMain);
    std::swap(plan, trial_plan);
  }
}

// The bits of a block header whose main code is planned: the block size,
// the code-length and main codes as planned, and the distance code. The
// planner, the splitter's measure and header_bits all count it so.
uint64_t planned_header_bits(const MainPlan& plan, const BlockCodes& codes) {
  return 16 + plan.bits + small_code_bits(codes.distance, kDist, false);
}

}  // namespace

void Frequencies::add(const Frequencies& other) {
  for (unsigned s = 0; s < kMain; ++s) main[s] += other.main[s];
  for (unsigned s = 0; s < kDist; ++s) distance[s] += other.distance[s];
}

BlockCodes codes_for(const Frequencies& freq, bool header_cost) {
  BlockCodes codes;
  build_code_lengths(freq.main, kMain, kiv::kMaxCodeLength, codes.main);
  if (header_cost) refine_main(freq.main, codes.main);
  choose_distance(freq.distance, codes.distance);
  return codes;
}

uint64_t header_bits(const BlockCodes& codes) {
  MainPlan plan;
  plan_main(codes.main, plan);
  return planned_header_bits(plan, codes);
}

uint64_t payload_bits(const BlockCodes& codes, const Frequencies& freq) {
  uint64_t bits = 0;
  unsigned only;
  if (used_count(codes.main, kMain, &only) > 1)
    for (unsigned s = 0; s < kMain; ++s) bits += uint64_t{freq.main[s]} * codes.main[s];
  bool dist_single = used_count(codes.distance, kDist, &only) <= 1;
  for (unsigned s = 0; s < kDist; ++s)
    bits += uint64_t{freq.distance[s]} * ((dist_single ? 0 : codes.distance[s]) + distance_extra_bits(s));
  return bits;
}

uint64_t block_bits(const Frequencies& freq) {
  // The splitter asks this many times per block: plain optimal lengths
  // measure the blocks well enough to compare them.
  BlockCodes codes = codes_for(freq, false);
  MainPlan plan;
  plan_main(codes.main, plan, 1);
  return planned_header_bits(plan, codes) + payload_bits(codes, freq);
}

namespace {

// Whether codes can carry the tokens: both codes complete (or of one
// symbol), every token's symbols among them.
bool codes_fit(const Token* tokens, size_t count, const BlockCodes& codes) {
  if (count == 0 || count > kiv::kMaxBlockSymbols) return false;
  unsigned main_only, dist_only;
  bool main_single = used_count(codes.main, kMain, &main_only) <= 1;
  bool dist_single = used_count(codes.distance, kDist, &dist_only) <= 1;
  if (!main_single && !complete(codes.main, kMain)) return false;
  if (!dist_single && !complete(codes.distance, kDist)) return false;
  for (size_t i = 0; i < count; ++i) {
    const Token& t = tokens[i];
    if (t.is_match() && (t.length < kiv::kMinMatch || t.length > kiv::kMaxMatch)) return false;
    if (!t.is_match() && t.value > 255) return false;
    unsigned m = t.main_symbol();
    if (main_single ? m != main_only : codes.main[m] == 0) return false;
    if (t.is_match()) {
      unsigned d = distance_symbol(t.value);
      if (dist_single ? d != dist_only : codes.distance[d] == 0) return false;
    }
  }
  return true;
}

// Writes a block whose codes fit its tokens, with plan = plan_main of its
// main lengths.
void write_fitting_block(BitWriter& out, const Token* tokens, size_t count, const BlockCodes& codes,
                         const MainPlan& plan) {
  unsigned main_only, dist_only;
  bool main_single = used_count(codes.main, kMain, &main_only) <= 1;
  bool dist_single = used_count(codes.distance, kDist, &dist_only) <= 1;
  out.put(static_cast<uint32_t>(count & 0xFFFF), 16);
  write_main(out, plan);
  write_small_code(out, codes.distance, kDist, false);

  uint16_t main_codes[kMain];
  uint16_t dist_codes[kDist];
  canonical_codes(codes.main, kMain, main_codes);
  canonical_codes(codes.distance, kDist, dist_codes);
  for (size_t i = 0; i < count; ++i) {
    const Token& t = tokens[i];
    unsigned m = t.main_symbol();
    if (!main_single) out.put(main_codes[m], codes.main[m]);
    if (t.is_match()) {
      unsigned d = distance_symbol(t.value);
      if (!dist_single) out.put(dist_codes[d], codes.distance[d]);
      unsigned extra = distance_extra_bits(d);
      out.put(t.value & ((1u << extra) - 1), extra);
    }
  }
}

[[noreturn]] void codes_do_not_fit() {
  // codes_for always gives codes that fit the tokens; were that ever broken,
  // a dropped block would silently corrupt the archive, so stop instead (the
  // program that uses the library says what happened).
  std::abort();
}

}  // namespace

bool write_block(BitWriter& out, const Token* tokens, size_t count, const BlockCodes& codes) {
  if (!codes_fit(tokens, count, codes)) return false;
  MainPlan plan;
  plan_main(codes.main, plan);
  write_fitting_block(out, tokens, count, codes, plan);
  return true;
}

void write_block(BitWriter& out, const Token* tokens, size_t count, bool header_cost) {
  Frequencies freq;
  freq.add(tokens, count);
  if (!write_block(out, tokens, count, codes_for(freq, header_cost))) codes_do_not_fit();
}

bool write_blocks_within(BitWriter& out, const Token* tokens, const std::vector<size_t>& ends, bool header_cost,
                         uint64_t bit_limit) {
  // Each block's codes and header plan are made once: first to add up the
  // exact size, then to write.
  struct Planned {
    BlockCodes codes;
    MainPlan plan;
  };
  std::vector<Planned> planned(ends.size());
  uint64_t bits = out.bit_count();
  size_t start = 0;
  for (size_t b = 0; b < ends.size(); ++b) {
    Frequencies freq;
    freq.add(tokens + start, ends[b] - start);
    Planned& p = planned[b];
    p.codes = codes_for(freq, header_cost);
    plan_main(p.codes.main, p.plan);
    bits += planned_header_bits(p.plan, p.codes) + payload_bits(p.codes, freq);
    if (bits > bit_limit) return false;
    start = ends[b];
  }
  start = 0;
  for (size_t b = 0; b < ends.size(); ++b) {
    if (!codes_fit(tokens + start, ends[b] - start, planned[b].codes)) codes_do_not_fit();
    write_fitting_block(out, tokens + start, ends[b] - start, planned[b].codes, planned[b].plan);
    start = ends[b];
  }
  return true;
}

}  // namespace pack
