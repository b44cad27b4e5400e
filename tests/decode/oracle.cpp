// The reference decoder. Every step below is the rule itself, one operation
// at a time, with no lookahead, no wide buffers and no shortcuts; where a
// damaged stream could break a limit of the tables, the limit is tested
// right where it would be broken and ends the entry with a table error:
//
//   - a count of code lengths above the alphabet size;
//   - a run of zero lengths in the main code past its 510th length;
//   - a code length above 16;
//   - the symbol of a single-code form at or above the alphabet size;
//   - an inner node numbered at or above the 1,019 links;
//   - a tree step, while building, through a slot that holds a symbol;
//   - a tree walk, while decoding, longer than 16 - T steps.
//
// A distance beyond the window reads the window modulo its size. Everything
// else a damaged stream can do is kept as the rules define it: a list of
// lengths that are all zero passes and leaves the table as it was, an
// over-full list whose sum wraps to 0 fills its short codes over each
// other, and nothing is cleared when no code is longer than the table bits.
#include "oracle.h"

#include <cstdlib>
#include <cstring>

namespace oracle {

namespace {

constexpr unsigned kWindowSize = 26624;
constexpr unsigned kMainSymbols = 510;
constexpr unsigned kLinks = 1019;

struct TableError {};
struct ReadError {};

// The bit input.
struct BitInput {
  uint16_t bit_buffer;
  uint8_t bit_reserve;
  uint8_t reserve_count;
};

// Where the entry's bytes come from, and the garbling.
struct Source {
  const Input* in;
  size_t position;     // index into in->data of the next byte of the file
  uint32_t remaining;  // compressed_size, counted down by fetch_byte
  uint32_t password_cursor;
  uint64_t fetched;
};

struct Tables {
  uint8_t main_lengths[kMainSymbols];
  uint16_t main_table[4096];
  uint8_t small_lengths[19];
  uint16_t small_table[256];
  uint16_t tree_left[kLinks];
  uint16_t tree_right[kLinks];
  uint16_t block_remaining;
};

BitInput bits;
Source src;
Tables tables;
uint8_t window_bytes[kWindowSize];
Result* result;

uint8_t ungarble(uint8_t b) {
  const std::string& pw = src.in->password;
  uint8_t key = static_cast<uint8_t>(src.in->garble_modifier + static_cast<uint8_t>(pw[src.password_cursor]));
  src.password_cursor++;
  if (src.password_cursor >= pw.size()) src.password_cursor = 0;
  return static_cast<uint8_t>(b ^ key);
}

uint8_t fetch_byte() {
  uint8_t b;
  if (src.remaining != 0) {
    src.remaining--;
    b = src.position < src.in->data.size() ? src.in->data[src.position] : 0xFF;
    src.position++;
    src.fetched++;
  } else {
    b = 0;
  }
  if (src.in->garbled) b = ungarble(b);
  return b;
}

void bits_skip(unsigned n) {
  if (n <= bits.reserve_count) {
    bits.bit_buffer = static_cast<uint16_t>((bits.bit_buffer << n) | (bits.bit_reserve >> (8 - n)));
    bits.bit_reserve = static_cast<uint8_t>(bits.bit_reserve << n);
    bits.reserve_count = static_cast<uint8_t>(bits.reserve_count - n);
    return;
  }
  bits.bit_buffer =
      static_cast<uint16_t>((bits.bit_buffer << bits.reserve_count) | (bits.bit_reserve >> (8 - bits.reserve_count)));
  unsigned needed = n - bits.reserve_count;
  for (;;) {
    uint8_t b = fetch_byte();
    if (needed <= 8) {
      bits.bit_buffer = static_cast<uint16_t>((bits.bit_buffer << needed) | (b >> (8 - needed)));
      bits.bit_reserve = static_cast<uint8_t>(b << needed);
      bits.reserve_count = static_cast<uint8_t>(8 - needed);
      return;
    }
    bits.bit_buffer = static_cast<uint16_t>((bits.bit_buffer << 8) | b);
    needed -= 8;
  }
}

unsigned bits_take(unsigned n) {
  unsigned v = n == 0 ? 0 : bits.bit_buffer >> (16 - n);
  bits_skip(n);
  return v;
}

void bits_init() {
  bits = BitInput{};
  bits_skip(16);
}

unsigned decode_symbol(unsigned table_bits, unsigned alphabet, const uint16_t* table, const uint8_t* lengths) {
  unsigned s = table[bits.bit_buffer >> (16 - table_bits)];
  int bit = 15 - static_cast<int>(table_bits);
  unsigned steps = 0;
  while (s >= alphabet) {
    if (steps == 16 - table_bits) throw TableError{};
    if (s >= kLinks) abort();  // cannot happen: every stored node number is checked
    unsigned next = bit >= 0 ? (bits.bit_buffer >> bit) & 1u : 0u;
    s = next ? tables.tree_right[s] : tables.tree_left[s];
    bit--;
    steps++;
  }
  bits_skip(lengths[s]);
  return s;
}

void build_decode_table(unsigned alphabet, const uint8_t* lengths, unsigned table_bits, uint16_t* table,
                        unsigned table_size) {
  unsigned count[17] = {};
  for (unsigned s = 0; s < alphabet; s++) {
    if (lengths[s] > 16) throw TableError{};
    if (lengths[s] != 0) count[lengths[s]]++;
  }
  uint16_t start[18] = {};
  start[1] = 0;
  for (unsigned len = 1; len <= 16; len++) {
    start[len + 1] = static_cast<uint16_t>(start[len] + count[len] * (1u << (16 - len)));
  }
  if (start[17] != 0) throw TableError{};

  unsigned weight[17] = {};
  for (unsigned len = 1; len <= table_bits; len++) {
    start[len] = static_cast<uint16_t>(start[len] >> (16 - table_bits));
    weight[len] = 1u << (table_bits - len);
  }
  for (unsigned len = table_bits + 1; len <= 16; len++) weight[len] = 1u << (16 - len);

  unsigned first_free = start[table_bits + 1] >> (16 - table_bits);
  if (first_free != 0) {
    for (unsigned i = first_free; i < (1u << table_bits); i++) table[i] = 0;
  }

  unsigned next_node = alphabet;
  for (unsigned s = 0; s < alphabet; s++) {
    unsigned len = lengths[s];
    if (len == 0) continue;
    uint16_t k = start[len];
    start[len] = static_cast<uint16_t>(k + weight[len]);
    if (len <= table_bits) {
      if (static_cast<unsigned>(k) + weight[len] > table_size) throw TableError{};
      for (unsigned i = k; i < k + weight[len]; i++) table[i] = static_cast<uint16_t>(s);
    } else {
      uint16_t* slot = &table[k >> (16 - table_bits)];
      for (unsigned step = 0; step < len - table_bits; step++) {
        if (*slot == 0) {
          if (next_node >= kLinks) throw TableError{};
          *slot = static_cast<uint16_t>(next_node);
          tables.tree_left[next_node] = 0;
          tables.tree_right[next_node] = 0;
          next_node++;
        }
        unsigned node = *slot;
        if (node < alphabet) throw TableError{};
        slot = ((k >> (15 - table_bits)) & 1u) ? &tables.tree_right[node] : &tables.tree_left[node];
        k = static_cast<uint16_t>(k << 1);
      }
      *slot = static_cast<uint16_t>(s);
    }
  }
}

void read_small_lengths(unsigned alphabet, unsigned count_width, int special_index) {
  unsigned n = bits_take(count_width);
  if (n == 0) {
    unsigned s = bits_take(count_width);
    if (s >= alphabet) throw TableError{};
    for (unsigned i = 0; i < alphabet; i++) tables.small_lengths[i] = 0;
    for (unsigned i = 0; i < 256; i++) tables.small_table[i] = static_cast<uint16_t>(s);
    return;
  }
  if (n > alphabet) throw TableError{};
  unsigned i = 0;
  while (i < n) {
    unsigned v = bits.bit_buffer >> 13;
    if (v == 7) {
      unsigned ones = 0;
      for (int b = 12; b >= 0 && ((bits.bit_buffer >> b) & 1u); b--) ones++;
      v = 7 + ones;
    }
    bits_skip(v < 7 ? 3 : v - 3);
    if (v > 16) throw TableError{};
    tables.small_lengths[i] = static_cast<uint8_t>(v);
    i++;
    if (static_cast<int>(i) == special_index) {
      unsigned z = bits_take(2);
      for (unsigned j = 0; j < z; j++) tables.small_lengths[i++] = 0;
    }
  }
  for (; i < alphabet; i++) tables.small_lengths[i] = 0;
  build_decode_table(alphabet, tables.small_lengths, 8, tables.small_table, 256);
}

void read_main_lengths() {
  unsigned n = bits_take(9);
  if (n == 0) {
    unsigned s = bits_take(9);
    if (s >= kMainSymbols) throw TableError{};
    for (unsigned i = 0; i < kMainSymbols; i++) tables.main_lengths[i] = 0;
    for (unsigned i = 0; i < 4096; i++) tables.main_table[i] = static_cast<uint16_t>(s);
    return;
  }
  if (n > kMainSymbols) throw TableError{};
  unsigned i = 0;
  while (i < n) {
    unsigned c = decode_symbol(8, 19, tables.small_table, tables.small_lengths);
    unsigned zeros = 0;
    if (c == 0) {
      zeros = 1;
    } else if (c == 1) {
      zeros = bits_take(4) + 3;
    } else if (c == 2) {
      zeros = bits_take(9) + 20;
    } else {
      tables.main_lengths[i++] = static_cast<uint8_t>(c - 2);
      continue;
    }
    if (i + zeros > kMainSymbols) throw TableError{};
    for (unsigned j = 0; j < zeros; j++) tables.main_lengths[i++] = 0;
  }
  for (; i < kMainSymbols; i++) tables.main_lengths[i] = 0;
  build_decode_table(kMainSymbols, tables.main_lengths, 12, tables.main_table, 4096);
}

unsigned decode_main_symbol() {
  if (tables.block_remaining == 0) {
    tables.block_remaining = static_cast<uint16_t>(bits_take(16));
    read_small_lengths(19, 5, 3);
    read_main_lengths();
    read_small_lengths(17, 5, -1);
  }
  tables.block_remaining = static_cast<uint16_t>(tables.block_remaining - 1);
  return decode_symbol(12, kMainSymbols, tables.main_table, tables.main_lengths);
}

unsigned decode_distance() {
  unsigned s = decode_symbol(8, 17, tables.small_table, tables.small_lengths);
  if (s == 0) return 0;
  return (1u << (s - 1)) + bits_take(s - 1);
}

void sink_write(const uint8_t* bytes, size_t count) {
  result->produced.insert(result->produced.end(), bytes, bytes + count);
  result->sink_calls.push_back(count);
}

void decode_entry() {
  tables.block_remaining = 0;
  bits_init();
  int32_t produced = 0;
  unsigned position = 0;
  while (produced < static_cast<int32_t>(src.in->original_size)) {
    unsigned c = decode_main_symbol();
    if (c < 256) {
      window_bytes[position] = static_cast<uint8_t>(c);
      produced++;
      position++;
      if (position == kWindowSize) {
        position = 0;
        sink_write(window_bytes, kWindowSize);
      }
      continue;
    }
    unsigned length = c - 253;
    produced += static_cast<int32_t>(length);
    unsigned d = decode_distance();
    long source = (static_cast<long>(position) - static_cast<long>(d) - 1) % static_cast<long>(kWindowSize);
    if (source < 0) source += kWindowSize;
    for (unsigned j = 0; j < length; j++) {
      window_bytes[position] = window_bytes[source];
      position++;
      if (position == kWindowSize) {
        position = 0;
        sink_write(window_bytes, kWindowSize);
      }
      source++;
      if (source == static_cast<long>(kWindowSize)) source = 0;
    }
  }
  if (position != 0) sink_write(window_bytes, position);
}

void copy_stored() {
  while (static_cast<int32_t>(src.remaining) > 0) {
    unsigned chunk = src.remaining < kWindowSize ? src.remaining : kWindowSize;
    size_t available = src.position < src.in->data.size() ? src.in->data.size() - src.position : 0;
    size_t got = available < chunk ? available : chunk;
    if (got != 0) memcpy(window_bytes, src.in->data.data() + src.position, got);
    src.position += got;
    src.fetched += got;
    if (got < chunk) throw ReadError{};
    if (src.in->garbled) {
      for (unsigned i = 0; i < chunk; i++) window_bytes[i] = ungarble(window_bytes[i]);
    }
    sink_write(window_bytes, chunk);
    src.remaining -= chunk;
  }
}

}  // namespace

const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::ok: return "ok";
    case Verdict::data_error: return "data error";
    case Verdict::table_error: return "table error";
    case Verdict::read_error: return "read error";
  }
  return "?";
}

uint32_t crc32(const uint8_t* bytes, size_t count) {
  // One table of the bitwise remainders of every byte value, made here.
  static const struct Table {
    uint32_t v[256];
    Table() {
      for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int b = 0; b < 8; b++) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        v[n] = c;
      }
    }
  } table;
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; i++) crc = table.v[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

Result process_entry(const Input& in) {
  Result r;
  result = &r;
  src = Source{};
  src.in = &in;
  src.remaining = in.compressed_size;
  src.password_cursor = 0;
  try {
    if (in.method == 0) copy_stored();
    else decode_entry();
    r.crc = crc32(r.produced.data(), r.produced.size());
    r.verdict = r.crc == in.file_crc ? Verdict::ok : Verdict::data_error;
  } catch (const TableError&) {
    r.verdict = Verdict::table_error;
    r.waited = in.garbled;
    r.crc = crc32(r.produced.data(), r.produced.size());
  } catch (const ReadError&) {
    r.verdict = Verdict::read_error;
    r.crc = crc32(r.produced.data(), r.produced.size());
  }
  r.consumed = src.fetched;
  result = nullptr;
  return r;
}

void reset() {
  bits = BitInput{};
  tables = Tables{};
  memset(window_bytes, 0, sizeof window_bytes);
}

const uint8_t* window() { return window_bytes; }

}  // namespace oracle
