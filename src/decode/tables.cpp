// Block headers and the Huffman code tables.
//
// Each block sends three canonical codes as lists of code lengths: the
// code-length code (19 symbols), the main code (510 literals and match
// lengths, its lengths sent in the code-length code) and the distance code
// (17 symbols). A code is decoded through a table indexed by its first
// T bits (12 for the main code, 8 for the others); codes longer than T bits
// continue in a binary tree whose inner nodes are numbered from the
// alphabet size up, in the links tree_left and tree_right.
//
// The tables are kept exactly as the construction defines them, for damaged
// streams too, because a damaged stream can see what they held before: a
// list whose lengths are all 0 builds nothing and leaves the old table; the
// small table, shared by the code-length and the distance code, may then
// hold symbols of the other code, read as inner nodes or symbols of this
// one; an over-full list whose sum wraps to 0 in 16 bits fills its short
// codes over each other. The decoding loop does not read these tables
// directly but a fused copy of each (symbol and current code length in one
// 16-bit entry, or a tree marker with the node number). A complete code
// writes every table entry once, so its fused entries are written beside
// the plain ones; after any other list the fused copy is derived afresh
// from the table and the current lengths.
//
// A stream that breaks a limit the tables rely on is a table error ("Bad
// file data"): a count above the alphabet size, a zero run past the 510th
// main length, a length above 16, a single-code symbol outside the
// alphabet, more inner nodes than the links hold, a tree step through a
// slot that holds a symbol, a code that runs past the table's end, and a
// tree walk longer than 16 - T steps. So no index ever leaves the arrays.
// A table error returns at once (false, or from a tree walk some symbol)
// and marks the tables broken; the decoder stops at its next test of the
// mark, before anything more reaches the sink, and gives the entry up as
// damaged.
#include <cstring>

#include "decode/decode.h"

namespace {

constexpr unsigned kCountWidth = 5;
constexpr unsigned kMainCountWidth = 9;
constexpr int kNoSpecialIndex = -1;

// count entries (a power of two) of table and of fast, from k on, set to
// value and to entry: eight at a time where there are eight.
void fill_run(uint16_t* table, uint16_t* fast, unsigned k, unsigned count, uint16_t value, uint16_t entry) {
  table += k;
  fast += k;
  if (count < 8) {
    for (unsigned i = 0; i < count; i++) {
      table[i] = value;
      fast[i] = entry;
    }
    return;
  }
  uint64_t values = value * 0x0001000100010001ull;
  uint64_t entries = entry * 0x0001000100010001ull;
  for (unsigned i = 0; i < count; i += 8) {
    memcpy(table + i, &values, sizeof values);
    memcpy(table + i + 4, &values, sizeof values);
    memcpy(fast + i, &entries, sizeof entries);
    memcpy(fast + i + 4, &entries, sizeof entries);
  }
}

uint16_t fast_entry(uint16_t value, unsigned alphabet, const uint8_t* lengths) {
  if (value >= alphabet) return static_cast<uint16_t>(kFastTree | value);
  return fast_symbol_entry(value, lengths[value], alphabet);
}

// Twice a block, 17 or 19 lengths: built for size.
[[gnu::cold]] bool read_small_lengths(DecodeContext& c, unsigned alphabet, int special_index) {
  CodeTables& t = c.tables;
  unsigned n = bits_take(c, kCountWidth);
  if (n == 0) {
    unsigned s = bits_take(c, kCountWidth);
    if (s >= alphabet) return false;
    memset(t.small_lengths, 0, alphabet);
    t.small_alphabet = alphabet;
#if VUVODO_PARALLEL
    t.fresh |= 2;
#endif
    uint16_t e = fast_symbol_entry(s, 0, alphabet);  // length 0: nothing consumed
    for (unsigned i = 0; i < kSmallTableSize; i++) {
      t.small_table[i] = static_cast<uint16_t>(s);
      t.small_fast[i] = e;
    }
    return true;
  }
  if (n > alphabet) return false;
  unsigned count[kiv::kMaxCodeLength + 1] = {};
  unsigned i = 0;
  while (i < n) {
    BitInput& in = c.in;
    if (in.bit_count < 16) bits_refill(c);
    unsigned v = static_cast<unsigned>(in.bit_buffer >> 61);
    if (v == 7) {
      // A run of ones after 111, ended by a 0, adds one each; the run is
      // looked for in the 13 bits that follow.
      unsigned ones = static_cast<unsigned>(__builtin_clzll(~(in.bit_buffer << 3)));
      if (ones > 13) ones = 13;
      v = 7 + ones;
    }
    bits_skip(c, v < 7 ? 3 : v - 3);
    if (v > kiv::kMaxCodeLength) return false;
    count[v]++;
    t.small_lengths[i++] = static_cast<uint8_t>(v);
    if (static_cast<int>(i) == special_index) {
      unsigned z = bits_take(c, 2);
      while (z-- != 0) t.small_lengths[i++] = 0;
    }
  }
  for (; i < alphabet; i++) t.small_lengths[i] = 0;
  t.small_alphabet = alphabet;
  return build_decode_table(t, alphabet, t.small_lengths, count, kiv::kSmallTableBits, t.small_table, kSmallTableSize,
                            t.small_fast);
}

bool read_main_lengths(DecodeContext& c) {
  CodeTables& t = c.tables;
  unsigned n = bits_take(c, kMainCountWidth);
  // Every length this list does not send is 0, runs of zeros too, so they
  // are cleared first. (After a table error the lengths are read by no one
  // before the next list has been read in full.)
  memset(t.main_lengths, 0, sizeof t.main_lengths);
  if (n == 0) {
    unsigned s = bits_take(c, kMainCountWidth);
    if (s >= kiv::kMainSymbols) return false;
#if VUVODO_PARALLEL
    t.fresh |= 1;
#endif
    uint16_t e = fast_symbol_entry(s, 0, kiv::kMainSymbols);
    for (unsigned i = 0; i < kMainTableSize; i++) {
      t.main_table[i] = static_cast<uint16_t>(s);
      t.main_fast[i] = e;
    }
    return true;
  }
  if (n > kiv::kMainSymbols) return false;
  unsigned count[kiv::kMaxCodeLength + 1] = {};
  // Up to 510 codes a block: the bit buffer is kept in locals here, as in
  // the decoding loop, and goes back to the context for a refill and at
  // the end.
  BitInput& in = c.in;
  uint64_t bits = in.bit_buffer;
  unsigned valid = in.bit_count;
  bool good = true;
  unsigned i = 0;
  while (i < n) {
    // A code of at most 16 bits and at most 9 bits after it.
    if (valid < 25) {
      in.bit_buffer = bits;
      in.bit_count = valid;
      bits_refill(c);
      bits = in.bit_buffer;
      valid = in.bit_count;
    }
    unsigned e = t.small_fast[bits >> (64 - kiv::kSmallTableBits)];
    if (e & kFastTree) e = small_tree_entry(t, e, bits);
    unsigned len = e & kFastLengthMask;
    bits <<= len;
    valid -= len;
    // A tree walk that broke the tables ends the list (its code dropped).
    if (t.broken) {
      good = false;
      break;
    }
    unsigned code = (e >> kFastSymbolShift) & kFastSmallSymbolMask;
    if (code > 2) {
      count[code - 2]++;
      t.main_lengths[i++] = static_cast<uint8_t>(code - 2);
      continue;
    }
    unsigned zeros = 1;
    if (code != 0) {
      const unsigned width = code == 1 ? 4 : 9;
      zeros = static_cast<unsigned>(bits >> (64 - width)) + (code == 1 ? 3 : 20);
      bits <<= width;
      valid -= width;
    }
    if (i + zeros > kiv::kMainSymbols) {
      good = false;
      break;
    }
    i += zeros;
  }
  in.bit_buffer = bits;
  in.bit_count = valid;
  if (!good) return false;
  return build_decode_table(t, kiv::kMainSymbols, t.main_lengths, count, kiv::kMainTableBits, t.main_table,
                            kMainTableSize, t.main_fast);
}

}  // namespace

[[gnu::cold]] void derive_fast(const uint16_t* table, unsigned table_size, const uint8_t* lengths, unsigned alphabet,
                               uint16_t* fast) {
  for (unsigned i = 0; i < table_size; i++) fast[i] = fast_entry(table[i], alphabet, lengths);
}

// One walk for both codes: codes longer than the table are rare, so the
// module carries it once.
[[gnu::cold]] unsigned tree_entry(CodeTables& t, unsigned e, uint64_t bits, int main_code) {
  const unsigned table_bits = main_code ? kiv::kMainTableBits : kiv::kSmallTableBits;
  const unsigned alphabet = main_code ? kiv::kMainSymbols : t.small_alphabet;
  const uint8_t* lengths = main_code ? t.main_lengths : t.small_lengths;
  unsigned s = e & kFastNodeMask;
  uint64_t upcoming = bits << table_bits;
  unsigned steps_left = kiv::kMaxCodeLength - table_bits;
  while (s >= alphabet) {
    // Every stored node number is below kTreeLinks; a walk longer than the
    // longest code only happens in a damaged table and could cycle.
    if (steps_left-- == 0) {
      t.broken = 1;
      s = 0;  // any symbol: the decoder stops before its bytes are used
      break;
    }
    s = (upcoming >> 63) ? t.tree_right[s] : t.tree_left[s];
    upcoming <<= 1;
  }
  return fast_symbol_entry(s, lengths[s], alphabet);
}

bool build_decode_table(CodeTables& t, unsigned alphabet, const uint8_t* lengths, unsigned* count, unsigned table_bits,
                        uint16_t* table, unsigned table_size, uint16_t* fast) {
  count[0] = alphabet;
  for (unsigned len = 1; len <= kiv::kMaxCodeLength; len++) count[0] -= count[len];
  // A code whose lengths sum to exactly one (no wrap in 16 bits) writes
  // every table entry once, so its fused entries are written beside the
  // table's. Any other list that passes may leave entries as they were,
  // and then the fused table is derived afresh at the end, following the
  // construction step by step.
  uint32_t sum = 0;
  for (unsigned len = 1; len <= kiv::kMaxCodeLength; len++) sum += count[len] << (16 - len);
  const bool exact = sum == 0x10000;
#if VUVODO_PARALLEL
  // A complete code writes the table whole; any other keeps entries that
  // may be older than this entry.
  const unsigned which = table == t.main_table ? 1 : 2;
  if (!exact && !(t.fresh & which)) t.earlier = 1;
#endif
  // start[L]: the first code of length L, left-aligned in 16 bits; all sums
  // wrap in 16 bits, so a complete code ends at exactly 0.
  uint16_t start[kiv::kMaxCodeLength + 2];
  start[1] = 0;
  for (unsigned len = 1; len <= kiv::kMaxCodeLength; len++) {
    start[len + 1] = static_cast<uint16_t>(start[len] + count[len] * (1u << (16 - len)));
  }
  if (start[kiv::kMaxCodeLength + 1] != 0) return false;

  unsigned weight[kiv::kMaxCodeLength + 1];
  for (unsigned len = 1; len <= table_bits; len++) {
    start[len] = static_cast<uint16_t>(start[len] >> (16 - table_bits));
    weight[len] = 1u << (table_bits - len);
  }
  for (unsigned len = table_bits + 1; len <= kiv::kMaxCodeLength; len++) weight[len] = 1u << (16 - len);

  // The entries past the short codes become the roots of the long codes'
  // trees. When the short codes seem to cover the whole table, nothing is
  // cleared.
  unsigned first_free = static_cast<unsigned>(start[table_bits + 1] >> (16 - table_bits));
  if (first_free != 0) {
    for (unsigned i = first_free; i < (1u << table_bits); i++) table[i] = 0;
  }

  // The symbols in order, their lengths eight at a time: a block uses few
  // of the 510 main symbols, and the unused ones go by a word at a time
  // rather than a test (and a mispredicted branch) each.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first length of a word is its low byte");
  unsigned next_node = alphabet;
  for (unsigned group = 0; group < alphabet; group += 8) {
    uint64_t eight;
    memcpy(&eight, lengths + group, sizeof eight);
    if (alphabet - group < 8) eight &= ~(~uint64_t{0} << (8 * (alphabet - group)));
    while (eight != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctzll(eight)) / 8;
      eight &= ~(uint64_t{0xFF} << (8 * at));
      const unsigned s = group + at;
      const unsigned len = lengths[s];
      unsigned k = start[len];
      start[len] = static_cast<uint16_t>(k + weight[len]);
      if (len <= table_bits) {
        if (k + weight[len] > table_size) return false;
        // Those of an incomplete code are derived afresh at the end.
        fill_run(table, fast, k, weight[len], static_cast<uint16_t>(s),
                 exact ? fast_symbol_entry(s, len, alphabet) : 0);
        continue;
      }
      uint16_t* slot = &table[k >> (16 - table_bits)];
      if (exact && *slot == 0) fast[k >> (16 - table_bits)] = static_cast<uint16_t>(kFastTree | next_node);
      for (unsigned step = table_bits; step < len; step++) {
        if (*slot == 0) {
          if (next_node >= kiv::kTreeLinks) return false;
          *slot = static_cast<uint16_t>(next_node);
          t.tree_left[next_node] = 0;
          t.tree_right[next_node] = 0;
          next_node++;
        }
        unsigned node = *slot;
        if (node < alphabet) return false;  // a symbol where the code needs a node
        slot = ((k >> (15 - table_bits)) & 1u) ? &t.tree_right[node] : &t.tree_left[node];
        k = static_cast<uint16_t>(k << 1);
      }
      *slot = static_cast<uint16_t>(s);
    }
  }
  if (!exact) derive_fast(table, table_size, lengths, alphabet, fast);
#if VUVODO_PARALLEL
  if (exact) t.fresh |= which;
#endif
  return true;
}

void read_block_header(DecodeContext& c) {
  c.tables.block_remaining = static_cast<uint16_t>(bits_take(c, 16));
  if (!read_small_lengths(c, kiv::kCodeLengthSymbols, kiv::kCodeLengthSpecialIndex) || !read_main_lengths(c) ||
      !read_small_lengths(c, kiv::kDistanceSymbols, kNoSpecialIndex)) {
    c.tables.broken = 1;
  }
}
