// The stream generator. An entry is first drawn as a list of tokens
// (literals, and matches that reach only into bytes already produced), then
// cut into blocks; each block gets codes made for exactly the symbols it
// uses, with random extra symbols, random shapes and, where one symbol is
// all a code needs, often the single-code form. Lengths are sent with a
// random mix of single zeros and both kinds of zero runs.
#include "oracle_streams.h"

#include <algorithm>
#include <array>
#include <set>

namespace oracle {

namespace {

using Rng = std::mt19937_64;

// Only the fields of the token's own kind are used. The distance counts from 0, so 0 means the
// byte just before and a match reads from distance + 1 bytes back.
struct Token {
  bool match;
  uint8_t literal;
  unsigned length;
  unsigned distance;
};

// lo must not exceed hi. The standard leaves the distribution's algorithm to the library, so one
// seed can give different streams under different standard libraries.
unsigned pick(Rng& rng, unsigned lo, unsigned hi) {  // inclusive
  return std::uniform_int_distribution<unsigned>(lo, hi)(rng);
}

bool coin(Rng& rng, double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

// Lengths of a complete prefix code over the given symbols (at least two),
// every length at most 16: leaves of a random binary tree, split one at a
// time. With deep, the deepest splittable leaf is split more often, which
// makes long chains and 16-bit codes.
void random_complete_code(Rng& rng, const std::vector<unsigned>& symbols, bool deep, uint8_t* lengths) {
  // Two leaves at depth 1 already fill the code space, and every split keeps it full. With fewer
  // than two symbols a leaf would go unassigned and the code would be incomplete.
  std::vector<unsigned> depth = {1, 1};
  while (depth.size() < symbols.size()) {
    size_t leaf;
    if (deep && coin(rng, 0.5)) {
      // Leaf 0 is only a starting guess and may itself be at depth 16, so the test below replaces
      // it with any leaf that can still be split.
      leaf = 0;
      for (size_t i = 0; i < depth.size(); i++) {
        if (depth[i] < 16 && (depth[leaf] >= 16 || depth[i] > depth[leaf])) leaf = i;
      }
    } else {
      // This ends because a full tree with all its leaves at depth 16 would have 65,536 of them,
      // far more than the 510 symbols of the largest alphabet.
      do {
        leaf = pick(rng, 0, static_cast<unsigned>(depth.size() - 1));
      } while (depth[leaf] >= 16);
    }
    // One leaf at depth d becomes two at d + 1, which together take the same code space: 1/4 = 1/8
    // + 1/8.
    depth[leaf]++;
    depth.push_back(depth[leaf]);
  }
  std::shuffle(depth.begin(), depth.end(), rng);
  for (size_t i = 0; i < symbols.size(); i++) lengths[symbols[i]] = static_cast<uint8_t>(depth[i]);
}

// A code over the alphabet for the symbols used: the single-code form
// (returns the symbol) or a complete code that covers them (returns -1).
int make_code(Rng& rng, const std::set<unsigned>& used, unsigned alphabet, const StreamShape& shape, uint8_t* lengths) {
  std::fill(lengths, lengths + alphabet, 0);
  // A set of no symbols or one can use the single-code form. The chance stays below 1 so that such
  // sets also get complete codes, padded to two symbols below.
  if (used.size() <= 1 && coin(rng, shape.prefer_single ? 0.9 : 0.5)) {
    return used.empty() ? static_cast<int>(pick(rng, 0, alphabet - 1)) : static_cast<int>(*used.begin());
  }
  std::vector<unsigned> symbols(used.begin(), used.end());
  unsigned extra = coin(rng, 0.5) ? 0 : pick(rng, 0, alphabet / 4);
  // Draws that hit a symbol already present are dropped, so extra is an upper limit, but the loop
  // goes on until there are the two symbols a complete code needs.
  for (unsigned e = 0; e < extra || symbols.size() < 2; e++) {
    unsigned s = pick(rng, 0, alphabet - 1);
    if (std::find(symbols.begin(), symbols.end(), s) == symbols.end()) symbols.push_back(s);
  }
  random_complete_code(rng, symbols, shape.deep_codes || coin(rng, 0.1), lengths);
  return -1;
}

// Canonical codes: by length, then by symbol; each code as a number of
// `length` bits.
void canonical_codes(const uint8_t* lengths, unsigned alphabet, uint32_t* codes) {
  // Lengths must be at most 16, or this array is overrun. Slot 0 collects the unused symbols and
  // is not read.
  uint32_t count[17] = {};
  for (unsigned s = 0; s < alphabet; s++) count[lengths[s]]++;
  // Start codes are kept left-aligned in 16 bits. Lengths 1, 2, 2 give next[1] = 0 and next[2] =
  // 32,768, so the codes are 0, 10 and 11 in binary. The last round writes next[17], hence 18
  // slots.
  uint32_t next[18] = {};
  for (unsigned len = 1; len <= 16; len++) next[len + 1] = next[len] + (count[len] << (16 - len));
  for (unsigned s = 0; s < alphabet; s++) {
    unsigned len = lengths[s];
    if (len == 0) continue;
    codes[s] = next[len] >> (16 - len);
    next[len] += 1u << (16 - len);
  }
}

// The arrays fit the largest alphabet, and smaller codes use only the front. Nothing is
// initialised until make() runs, and codes holds values only for symbols with a non-zero length in
// a complete code.
struct Code {
  unsigned alphabet;
  int single;  // the single-code form's symbol, or -1
  std::array<uint8_t, 510> lengths;
  std::array<uint32_t, 510> codes;

  void make(Rng& rng, const std::set<unsigned>& used, unsigned a, const StreamShape& shape) {
    alphabet = a;
    single = make_code(rng, used, a, shape, lengths.data());
    if (single < 0) canonical_codes(lengths.data(), a, codes.data());
  }
  void put(BitWriter& w, unsigned s) const {
    // In the single-code form the header has already named the symbol, so its uses take no bits.
    if (single < 0) w.put(codes[s], lengths[s]);
  }
};

void put_small_length(BitWriter& w, unsigned v) {
  if (v < 7) {
    w.put(v, 3);
  } else {
    // From 7 up, the length is three ones, then v - 7 more ones and a closing zero: 7 is 1110 and
    // 10 is 1111110.
    w.put(7, 3);
    w.ones(v - 7);
    w.put(0, 1);
  }
}

void put_small_lengths(Rng& rng, BitWriter& w, const Code& code, int special_index) {
  if (code.single >= 0) {
    // A count of 0 announces the single-code form. A complete code has at least two non-zero
    // lengths, so its count cannot be mistaken for this.
    w.put(0, 5);
    w.put(static_cast<unsigned>(code.single), 5);
    return;
  }
  unsigned n = 0;
  for (unsigned s = 0; s < code.alphabet; s++)
    if (code.lengths[s] != 0) n = s + 1;
  // Now and then trailing zero lengths are sent explicitly as well, which leaves the code
  // unchanged.
  if (coin(rng, 0.2)) n = pick(rng, n, code.alphabet);
  w.put(n, 5);
  unsigned i = 0;
  while (i < n) {
    put_small_length(w, code.lengths[i]);
    i++;
    if (static_cast<int>(i) == special_index) {
      // After the third length a 2-bit count of skipped zeros follows, even when n is 3. The zeros
      // are sought up to the alphabet's end, so i may step past n, which simply ends the list.
      unsigned zeros = 0;
      while (zeros < 3 && i + zeros < code.alphabet && code.lengths[i + zeros] == 0) zeros++;
      unsigned z = pick(rng, 0, zeros);
      w.put(z, 2);
      i += z;
    }
  }
}

// The main lengths as code-length symbols: (symbol, extra bits, width).
struct LengthToken {
  unsigned symbol, extra, width;
};

std::vector<LengthToken> tokenize_main_lengths(Rng& rng, const uint8_t* lengths) {
  unsigned n = 0;
  for (unsigned s = 0; s < 510; s++)
    if (lengths[s] != 0) n = s + 1;
  if (coin(rng, 0.2)) n = pick(rng, n, 510);
  std::vector<LengthToken> out;
  unsigned i = 0;
  while (i < n) {
    if (lengths[i] != 0) {
      // Symbols 0 to 2 stand for zeros, so length 1 becomes symbol 3 and length 16 becomes 18, the
      // last of the 19.
      out.push_back({lengths[i] + 2u, 0, 0});
      i++;
      continue;
    }
    unsigned run = 0;
    while (i + run < n && lengths[i + run] == 0) run++;
    if (run >= 20 && coin(rng, 0.7)) {
      // Nine extra bits reach 20 + 511 = 531. A run of 25 taken whole is sent with extra 5;
      // whatever is not taken is looked at afresh in the next round.
      unsigned take = pick(rng, 20, std::min(run, 531u));
      out.push_back({2, take - 20, 9});
      i += take;
    } else if (run >= 3 && coin(rng, 0.7)) {
      unsigned take = pick(rng, 3, std::min(run, 18u));
      out.push_back({1, take - 3, 4});
      i += take;
    } else {
      out.push_back({0, 0, 0});
      i++;
    }
  }
  return out;
}

// The symbol is the number of significant bits: 0 gives 0, 1 gives 1, 2 and 3 give 2, 4 to 7 give
// 3, and 26,623 gives 15.
unsigned distance_symbol(unsigned d) {
  unsigned s = 0;
  while (d != 0) {
    s++;
    d >>= 1;
  }
  return s;
}

// The codes depend on each other: the main lengths must be turned into tokens before the
// code-length code can be made, yet that code is written first. The tokens are kept and reused,
// since a second random draw could need symbols without a code.
void write_block(Rng& rng, BitWriter& w, const Token* tokens, size_t count, const StreamShape& shape) {
  std::set<unsigned> main_used, dist_used;
  for (size_t t = 0; t < count; t++) {
    if (tokens[t].match) {
      // Lengths 3 to 256 map to symbols 256 to 509, just above the literals.
      main_used.insert(tokens[t].length + 253);
      dist_used.insert(distance_symbol(tokens[t].distance));
    } else {
      main_used.insert(tokens[t].literal);
    }
  }
  Code main_code, dist_code, length_code;
  main_code.make(rng, main_used, 510, shape);
  dist_code.make(rng, dist_used, 17, shape);

  std::vector<LengthToken> length_tokens;
  std::set<unsigned> length_used;
  if (main_code.single < 0) {
    length_tokens = tokenize_main_lengths(rng, main_code.lengths.data());
    for (const LengthToken& t : length_tokens) length_used.insert(t.symbol);
  }
  // With a single-code main list no length symbols are used, but the header still has a place for
  // this code, so an arbitrary one is sent.
  length_code.make(rng, length_used, 19, shape);

  // The count must be 1 to 65,536; the largest is masked to 0.
  w.put(static_cast<uint32_t>(count & 0xFFFF), 16);
  put_small_lengths(rng, w, length_code, 3);
  if (main_code.single >= 0) {
    w.put(0, 9);
    w.put(static_cast<unsigned>(main_code.single), 9);
  } else {
    // The header wants the number of lengths, not of tokens, so each run counts for all the zeros
    // it covers.
    unsigned n = 0;
    for (const LengthToken& t : length_tokens) {
      if (t.symbol == 1) n += t.extra + 3;
      else if (t.symbol == 2) n += t.extra + 20;
      else n += 1;
    }
    w.put(n, 9);
    for (const LengthToken& t : length_tokens) {
      length_code.put(w, t.symbol);
      w.put(t.extra, t.width);
    }
  }
  put_small_lengths(rng, w, dist_code, -1);

  for (size_t t = 0; t < count; t++) {
    const Token& tok = tokens[t];
    if (!tok.match) {
      main_code.put(w, tok.literal);
      continue;
    }
    main_code.put(w, tok.length + 253);
    unsigned s = distance_symbol(tok.distance);
    dist_code.put(w, s);
    // The symbol implies the top bit, so only the bits below it are sent: distance 5 has symbol 3
    // and sends 5 - 4 = 1 in two bits.
    if (s > 1) w.put(tok.distance - (1u << (s - 1)), s - 1);
  }
}

unsigned draw_distance(Rng& rng, unsigned limit) {
  unsigned r = pick(rng, 0, 9);
  if (r < 4) return pick(rng, 0, std::min(limit, 16u));
  if (r < 7) return pick(rng, 0, std::min(limit, 1024u));
  if (r < 8) return limit;
  return pick(rng, 0, limit);
}

// At least 3 bytes must be left, or the lower bound of the draws would pass the upper one. Capping
// at left keeps a match from running past the entry's size.
unsigned draw_length(Rng& rng, size_t left) {
  unsigned cap = static_cast<unsigned>(std::min<size_t>(left, 256));
  unsigned r = pick(rng, 0, 9);
  if (r < 5) return pick(rng, 3, std::min(cap, 10u));
  if (r < 6) return cap;
  return pick(rng, 3, cap);
}

}  // namespace

Stream make_stream(Rng& rng, const StreamShape& shape) {
  Stream out;
  std::vector<Token> tokens;
  unsigned literal_base = pick(rng, 0, 256 - shape.literal_alphabet);
  while (out.expected.size() < shape.size) {
    size_t produced = out.expected.size();
    size_t left = shape.size - produced;
    if (produced > 0 && left >= 3 && coin(rng, shape.match_share)) {
      // As distances count from 0, produced - 1 reaches the very first byte. The test for produced
      // > 0 above keeps the subtraction from wrapping.
      unsigned limit = static_cast<unsigned>(std::min<size_t>(produced - 1, shape.max_distance));
      Token t{true, 0, draw_length(rng, left), draw_distance(rng, limit)};
      // Copying byte by byte lets a match read its own output: length 5 at distance 0 repeats the
      // last byte five times.
      for (unsigned j = 0; j < t.length; j++)
        out.expected.push_back(out.expected[out.expected.size() - t.distance - 1]);
      tokens.push_back(t);
    } else {
      uint8_t b = static_cast<uint8_t>(literal_base + pick(rng, 0, shape.literal_alphabet - 1));
      tokens.push_back({false, b, 0, 0});
      out.expected.push_back(b);
    }
  }

  BitWriter w;
  size_t t = 0;
  while (t < tokens.size()) {
    size_t left = tokens.size() - t;
    // Blocks are cut by tokens, not bytes, so a match may reach into earlier blocks. max_block
    // must be at least 1 for the loop to advance.
    size_t block = coin(rng, 0.3) ? std::min<size_t>(left, shape.max_block)
                                  : pick(rng, 1, static_cast<unsigned>(std::min<size_t>(left, shape.max_block)));
    write_block(rng, w, tokens.data() + t, block, shape);
    t += block;
  }
  out.data = w.bytes();
  return out;
}

void put_symbol(BitWriter& w, const uint8_t* lengths, unsigned alphabet, unsigned s) {
  std::vector<uint32_t> codes(alphabet);
  canonical_codes(lengths, alphabet, codes.data());
  w.put(codes[s], lengths[s]);
}

void put_block_header(BitWriter& w, unsigned block_size, const HeaderSpec& spec) {
  // A given count is passed through even when it exceeds the alphabet, so that oversized lists can
  // be written; the places past the end are sent as zeros.
  auto count_of = [](const uint8_t* lengths, unsigned alphabet, unsigned given) {
    if (given != 0) return given;
    unsigned n = 0;
    for (unsigned s = 0; s < alphabet; s++)
      if (lengths[s] != 0) n = s + 1;
    return n;
  };
  auto put_small = [&](int single, const uint8_t* lengths, unsigned alphabet, unsigned given, bool special) {
    if (single >= 0) {
      w.put(0, 5);
      w.put(static_cast<unsigned>(single), 5);
      return;
    }
    unsigned n = count_of(lengths, alphabet, given);
    w.put(n, 5);
    for (unsigned i = 0; i < n; i++) {
      put_small_length(w, i < alphabet ? lengths[i] : 0);
      if (special && i + 1 == 3) w.put(0, 2);
    }
  };
  w.put(block_size & 0xFFFF, 16);
  put_small(spec.cl_single, spec.cl, 19, spec.cl_count, true);
  if (spec.main_single >= 0) {
    w.put(0, 9);
    w.put(static_cast<unsigned>(spec.main_single), 9);
  } else {
    unsigned n = count_of(spec.main, 510, spec.main_count);
    w.put(n, 9);
    // With a single-code code-length code the main lengths take no bits, and only their count
    // appears in the stream.
    auto put_cl = [&](unsigned symbol) {
      if (spec.cl_single < 0) put_symbol(w, spec.cl, 19, symbol);
    };
    unsigned i = 0;
    while (i < n) {
      unsigned len = i < 510 ? spec.main[i] : 0;
      if (len != 0) {
        put_cl(len + 2);
        i++;
        continue;
      }
      unsigned run = 0;
      while (i + run < n && (i + run >= 510 || spec.main[i + run] == 0)) run++;
      // Unlike the random writer, this one takes the longest run it can: 65 zeros before 'A' go
      // out as one symbol 2 with extra 45. Zeros that no run symbol can take need a code for
      // symbol 0, or nothing is written for them.
      if (run >= 20 && spec.cl[2] != 0) {
        unsigned take = std::min(run, 531u);
        put_cl(2);
        w.put(take - 20, 9);
        i += take;
      } else if (run >= 3 && spec.cl[1] != 0) {
        unsigned take = std::min(run, 18u);
        put_cl(1);
        w.put(take - 3, 4);
        i += take;
      } else {
        put_cl(0);
        i++;
      }
    }
  }
  put_small(spec.dist_single, spec.dist, 17, spec.dist_count, false);
}

void garble_bytes(std::vector<uint8_t>& data, const std::string& password, uint8_t modifier) {
  for (size_t i = 0; i < data.size(); i++) {
    // The sum wraps at 256: modifier 200 and 'p' (112) give 56. XOR undoes itself, so a second
    // call with the same arguments restores the data. The password must not be empty when there is
    // data, because of the modulo.
    data[i] ^= static_cast<uint8_t>(modifier + static_cast<uint8_t>(password[i % password.size()]));
  }
}

}  // namespace oracle
