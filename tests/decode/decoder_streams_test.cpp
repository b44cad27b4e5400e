// Hand-made compressed streams for the corners of the format, each with its
// output worked out by hand, or for long outputs by the forward copy over a
// plain history: block sizes, the single-code forms, the code-length count
// around its 2-bit zero run, a main list of zero lengths, an over-full
// list, 16-bit codes, every kind of distance, the window's end, a match
// past the size, and what the bit input leaves behind.
#include <string>
#include <vector>

#include "archive/archive.h"
#include "decode/decode.h"
#include "decoder_support.h"
#include "run/run.h"

namespace {

using decoder_test::Bits;
using decoder_test::Bytes;
using decoder_test::canonical_codes;
using decoder_test::crc_of;
using decoder_test::Entry;
using decoder_test::Header;
using decoder_test::Outcome;
using decoder_test::put_distance;
using decoder_test::put_header;
using decoder_test::put_symbol;
using decoder_test::run_entry;

std::string size_field(uint32_t size) {
  char buf[32];
  snprintf(buf, sizeof buf, "%10ld bytes, ", static_cast<long>(size));
  return buf;
}

// Every literal and every match length: literals 9 bits, match symbols 256
// and 257 8 bits, the other 252 match symbols 9 bits (a complete code).
std::vector<unsigned> full_main() {
  std::vector<unsigned> l(510, 9);
  l[256] = 8;
  l[257] = 8;
  return l;
}

// Distance symbol s has length s + 1, the last two 16: a complete code
// that reaches every distance, its 16-bit lengths sent in 13 bits.
std::vector<unsigned> deep_distance() {
  std::vector<unsigned> l(17);
  for (unsigned s = 0; s < 17; s++) l[s] = s < 15 ? s + 1 : 16;
  return l;
}

// Literals and matches under the codes in main / dist, with the expected
// output kept beside them by the forward copy.
struct Stream {
  Bits w;
  Bytes out;
  std::vector<unsigned> main = full_main();
  std::vector<unsigned> dist = deep_distance();

  void header(unsigned block_size) {
    Header h;
    h.main = main;
    h.distance = dist;
    put_header(w, block_size, h);
  }
  void literal(uint8_t c) {
    put_symbol(w, main, c);
    out.push_back(c);
  }
  // history_distance: the distance the copy has in the plain history
  // (differs from distance for distances beyond the window).
  void match(unsigned length, unsigned distance, unsigned history_distance) {
    put_symbol(w, main, length + 253);
    put_distance(w, dist, distance);
    for (unsigned i = 0; i < length; i++) out.push_back(out[out.size() - history_distance - 1]);
  }
  void match(unsigned length, unsigned distance) { match(length, distance, distance); }
};

Entry entry_for(const Bytes& data, uint32_t original_size, const Bytes& expected) {
  Entry e;
  e.data = data;
  e.compressed_size = static_cast<uint32_t>(data.size());
  e.original_size = original_size;
  e.file_crc = crc_of(expected);
  e.write_output = true;
  e.prefix = 5;
  return e;
}

void expect_ok(const Outcome& o, const Entry& e, const Bytes& expected) {
  EXPECT_EQ(o.exit_code, -1);
  EXPECT_EQ(o.printed, size_field(e.original_size) + "OK   \n");
  EXPECT_EQ(o.written.size(), expected.size());
  EXPECT_TRUE(o.written == expected);
  EXPECT_EQ(o.position, e.prefix + static_cast<long>(e.compressed_size));
}

void run_and_expect(const Stream& s) {
  Entry e = entry_for(s.w.bytes(), static_cast<uint32_t>(s.out.size()), s.out);
  expect_ok(run_entry(e), e, s.out);
}

TEST(DecoderStreams, BlockSizeZeroHolds65536SymbolsAndOneHoldsOne) {
  Bits w;
  Header h;
  h.distance_single = 0;
  h.main_single = 'A';
  put_header(w, 1, h);
  h.main_single = 'B';
  put_header(w, 0, h);
  h.main_single = 'C';
  put_header(w, 1, h);
  Bytes expected(1 + 65536 + 1, 'B');
  expected.front() = 'A';
  expected.back() = 'C';
  Entry e = entry_for(w.bytes(), static_cast<uint32_t>(expected.size()), expected);
  expect_ok(run_entry(e), e, expected);
}

TEST(DecoderStreams, SingleCodeForms) {
  // Block 1: the code-length code in its single form makes every one of
  // 256 main lengths 8 (symbol 10), so literals travel as plain bytes.
  Bits w;
  w.put(3, 16);
  w.put(0, 5);
  w.put(10, 5);
  w.put(256, 9);
  w.put(0, 5);
  w.put(0, 5);
  w.put('x', 8);
  w.put('y', 8);
  w.put('z', 8);
  // Block 2: a single match symbol (length 5) repeated, each time with its
  // own distance, from a single distance symbol 2 (one extra bit).
  Header h;
  h.main_single = 256 + 5 - 3;
  h.distance_single = 2;
  put_header(w, 3, h);
  w.put(0, 1);  // distance 2
  w.put(1, 1);  // distance 3
  w.put(1, 1);  // distance 3
  Bytes expected = {'x', 'y', 'z'};
  for (unsigned d : {2u, 3u, 3u}) {
    for (int i = 0; i < 5; i++) expected.push_back(expected[expected.size() - d - 1]);
  }
  Entry e = entry_for(w.bytes(), static_cast<uint32_t>(expected.size()), expected);
  expect_ok(run_entry(e), e, expected);
}

// A code-length count of 3 still reads the 2-bit zero count; below 3 it is
// never read. The second block's main list has zero lengths only: it
// passes and keeps the first block's main table, and with every length 0
// each symbol is the table entry under the next bits, consuming none.
TEST(DecoderStreams, CodeLengthCountAroundThreeAndAllZeroMainList) {
  for (unsigned cl_count : {2u, 3u}) {
    SCOPED_TRACE(cl_count);
    Stream s;
    s.header(2);
    s.literal('p');
    s.literal('q');
    Bits& w = s.w;
    w.put(4, 16);
    w.put(cl_count, 5);
    w.length(1);  // symbol 0, one zero length: code 0
    w.length(1);  // symbol 1, a run of 3 to 18: code 1
    if (cl_count == 3) {
      w.length(0);
      w.put(3, 2);  // the zero count, covering symbols 3 to 5
    }
    w.put(40, 9);  // 40 main lengths: 18 + 18 + 4 zeros
    w.put(1, 1);
    w.put(15, 4);
    w.put(1, 1);
    w.put(15, 4);
    for (int i = 0; i < 4; i++) w.put(0, 1);
    w.put(0, 5);
    w.put(0, 5);
    w.put(canonical_codes(s.main)['r'], 9);  // read four times, never consumed
    Bytes expected = s.out;
    expected.insert(expected.end(), 4, 'r');
    Entry e = entry_for(w.bytes(), static_cast<uint32_t>(expected.size()), expected);
    expect_ok(run_entry(e), e, expected);
  }
}

TEST(DecoderStreams, OverFullDistanceListFillsQuartersOverHalves) {
  // Distance lengths 1,1,2,2,2,2 sum to 2, which is 0 in 16 bits: no
  // error. Symbols 2 to 5 fill the four quarters over the halves of 0 and
  // 1, so two bits give symbols 2 to 5, each consuming its length 2.
  Stream s;
  s.main.assign(510, 0);
  for (unsigned c = 0; c < 256; c++) s.main[c] = 9;
  s.main[256] = 2;  // match 3
  s.main[257] = 2;  // match 4
  s.dist = {1, 1, 2, 2, 2, 2};
  s.header(0);
  for (char c : std::string("abcdefghijkl")) s.literal(static_cast<uint8_t>(c));
  std::vector<uint32_t> codes = canonical_codes(s.main);
  // The copy runs over the ring: before the entry's first byte it reads
  // what the window held before this entry.
  const DecoderWindow& ring = decoder_test::context().window;
  const uint8_t* window = ring.window + ring.base;
  const Bytes before(window, window + 26624);
  auto match = [&](unsigned length, unsigned symbol, unsigned extra_bits, unsigned extra) {
    s.w.put(codes[length + 253], 2);
    s.w.put(symbol - 2, 2);
    s.w.put(extra, extra_bits);
    long d = (1L << (symbol - 1)) + extra;
    for (unsigned i = 0; i < length; i++) {
      long src = static_cast<long>(s.out.size()) - d - 1;
      s.out.push_back(src >= 0 ? s.out[src] : before[src + 26624]);
    }
  };
  match(3, 4, 3, 0);  // distance 8
  match(4, 2, 1, 1);  // distance 3
  match(3, 3, 2, 2);  // distance 6
  match(4, 5, 4, 9);  // distance 25: reaches before the entry's start
  run_and_expect(s);
}

TEST(DecoderStreams, SixteenBitCodesAndEveryDistanceSymbol) {
  // Main lengths 1..12 for 'a'..'l', 13 for 'm', 14 for 'n', 15 for 'o',
  // and 16 for the matches of 3 and of 256 (four tree levels below the
  // 12-bit table): a complete code. Distances cover symbols 0, 1, 2, 3,
  // 15 and 16, the last two 16 bits long (sent as lengths in 13 bits) and
  // beyond the window, so they are read modulo 26,624.
  Stream s;
  s.main.assign(510, 0);
  for (unsigned i = 0; i < 12; i++) s.main['a' + i] = i + 1;
  s.main['m'] = 13;
  s.main['n'] = 14;
  s.main['o'] = 15;
  s.main[256] = 16;
  s.main[509] = 16;
  s.header(0);
  for (char c : std::string("oamln")) s.literal(static_cast<uint8_t>(c));
  s.match(3, 0);
  s.match(3, 1);
  s.match(3, 2);
  s.match(3, 3);
  s.match(256, 4);
  for (int i = 0; i < 13000; i++) s.literal(static_cast<uint8_t>('a' + (i * 5 + i / 7) % 15));
  s.match(256, 26624 + 100, 100);    // symbol 15
  s.match(3, 32773, 32773 - 26624);  // symbol 16: 32,768 + 5
  s.match(256, 65535, 65535 - 2 * 26624);
  run_and_expect(s);
}

TEST(DecoderStreams, WindowEndAndDistanceZeroAtPositionZero) {
  Stream s;
  s.header(0);
  // A match of 10 across the window's end, then one whose source runs
  // from ring position 26,509 past 26,623 to 0.
  for (int i = 0; i < 26620; i++) s.literal(static_cast<uint8_t>((i * 7) % 251));
  s.match(10, 500);
  s.match(200, 120);
  while (s.out.size() < 2 * 26624) s.literal(static_cast<uint8_t>(s.out.size() * 13));
  // At window position 0, distance 0 repeats the byte at 26,623; then
  // the largest distance reads the byte written 26,624 bytes before.
  s.match(256, 0);
  s.match(256, 26623);
  run_and_expect(s);
}

TEST(DecoderStreams, FinalMatchRunsPastTheSize) {
  Stream s;
  s.header(2);
  s.literal('a');
  s.match(10, 0);
  // All 11 bytes are produced and fed to the CRC against a size of 5.
  Entry e = entry_for(s.w.bytes(), 5, s.out);
  Outcome o = run_entry(e);
  EXPECT_EQ(o.printed, size_field(5) + "OK   \n");
  EXPECT_TRUE(o.written == s.out);
  e.file_crc = crc_of(Bytes(5, 'a'));
  o = run_entry(e);
  EXPECT_EQ(o.printed, size_field(5) + "Data error!\n");
  EXPECT_EQ(o.errors, 1);
}

TEST(DecoderStreams, ProgressAtEachFullWindowCountsTheWholeMatch) {
  const std::string zero = "   0%\b\b\b\b\b";
  const std::string full = " 100%\b\b\b\b\b";
  // Exactly one window of literals: one display at its end, none for the
  // (empty) rest.
  Stream a;
  a.header(0);
  for (unsigned i = 0; i < 26624; i++) a.literal(static_cast<uint8_t>(i));
  // A match across the window's end: its display counts the whole match,
  // so it shows 100% rather than 26,624 / 26,724 = 99%.
  Stream b;
  b.header(0);
  for (unsigned i = 0; i < 26600; i++) b.literal(static_cast<uint8_t>(i));
  b.match(124, 300);
  for (const Stream* s : {&a, &b}) {
    Entry e = entry_for(s->w.bytes(), static_cast<uint32_t>(s->out.size()), s->out);
    e.progress = true;
    Outcome o = run_entry(e);
    EXPECT_EQ(o.printed, size_field(e.original_size) + zero + full + "OK   \n");
    EXPECT_TRUE(o.written == s->out);
  }
}

// An all-zero stream is well formed: block size 0, a single code-length
// symbol 0, a single main literal 0 and a single distance 0, 54 bits in
// all. The byte-at-a-time reader keeps 16 bits ahead, so it has fetched
// (54 + 16) / 8 rounded up = 9 bytes, and compressed_size keeps the rest.
TEST(DecoderStreams, BitInputEndsAndWhatItLeaves) {
  struct Case {
    const char* what;
    uint32_t compressed_size;
    size_t file_bytes;
    bool ok;
    uint32_t left;
  };
  const Case cases[] = {
      {"no data: zero bytes throughout", 0, 0, true, 0},
      {"one byte, then zero bytes", 1, 1, true, 0},
      {"more data than the bits use", 20, 20, true, 11},
      // From the fourth byte on 0xFF: code-length symbol 3 in the single
      // form (every main length 1), then a main count of 511.
      {"the file ends early: 0xFF bytes", 20, 3, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes expected(10, 0);
    Entry e = entry_for(Bytes(c.file_bytes, 0), 10, expected);
    e.compressed_size = c.compressed_size;
    Outcome o = run_entry(e);
    if (c.ok) {
      expect_ok(o, e, expected);
      EXPECT_EQ(o.compressed_left, c.left);
    } else {
      EXPECT_EQ(o.exit_code, 1);
      EXPECT_EQ(o.printed, size_field(10) + "\nBad file data\n");
      EXPECT_FALSE(o.slept);
    }
  }
}

TEST(DecoderStreams, GarbledEntryUngarblesEveryFetchedByte) {
  // The all-zero stream garbled with a 4-character password and a modifier
  // that wraps past 255. 9 bytes are fetched, so the cursor rests on
  // character 9 mod 4 = 1. A wrong third character turns the third byte
  // into 0xFF, a code-length count of 31: a table error, after the
  // 5-second wait.
  const std::string pw = "Ab9z";
  const uint8_t modifier = 0xF0;
  Bytes data(20, 0);
  for (size_t i = 0; i < data.size(); i++) data[i] ^= static_cast<uint8_t>(modifier + pw[i % pw.size()]);
  Bytes expected(10, 0);
  Entry e = entry_for(data, 10, expected);
  e.garbled = true;
  e.password = pw;
  e.garble_modifier = modifier;
  Outcome o = run_entry(e);
  expect_ok(o, e, expected);
  EXPECT_EQ(o.cursor, 1u);
  EXPECT_EQ(o.compressed_left, 11u);

  e.password = "Ab\xE6z";
  o = run_entry(e);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_TRUE(o.slept);
  EXPECT_EQ(o.printed, size_field(10) + "\nBad file data\n");
}

}  // namespace
