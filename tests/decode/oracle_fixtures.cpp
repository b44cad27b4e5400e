// Streams with an outcome worked out by hand: the odd but defined behaviour
// of damaged code lists, each limit that ends an entry with a table error,
// and the bit input's fill bytes. Each is small enough to follow bit by bit.
#include <cstring>
#include <random>

#include "oracle_streams.h"

namespace oracle {

namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }

FixtureEntry compressed(const BitWriter& w, Verdict verdict, const Bytes& output, bool check = true,
                        uint32_t original_size = 0) {
  FixtureEntry e;
  e.input.data = w.bytes();
  e.input.compressed_size = static_cast<uint32_t>(e.input.data.size());
  e.input.original_size = original_size != 0 ? original_size : static_cast<uint32_t>(output.size());
  e.input.file_crc = crc32(output.data(), output.size());
  e.input.method = 1;
  e.verdict = verdict;
  e.check_output = check;
  e.output = output;
  return e;
}

FixtureEntry table_error(const BitWriter& w) { return compressed(w, Verdict::table_error, {}, false, 100); }

// A code-length code in which the run symbols 2 (long run) and 3 (length
// 1) have the codes 0 and 1.
HeaderSpec runs_and_ones() {
  HeaderSpec h;
  h.cl[2] = 1;
  h.cl[3] = 1;
  return h;
}

HeaderSpec all_single(int main_symbol) {
  HeaderSpec h;
  h.cl_single = 0;
  h.main_single = main_symbol;
  h.dist_single = 0;
  return h;
}

}  // namespace

std::vector<Fixture> fixtures() {
  std::vector<Fixture> all;

  {
    // Two length-1 codes fill the table halves. The next entry's main list
    // has 510 lengths, all zero: it passes the completeness test, nothing is
    // filled, and the old table decodes with every length now 0, so the top
    // bit (a 1, never consumed) picks 'B' over and over.
    Fixture f{"all-zero main list keeps the previous table", {}};
    BitWriter a;
    HeaderSpec h = runs_and_ones();
    h.main[unsigned('A')] = 1;
    h.main[unsigned('B')] = 1;
    h.dist_single = 0;
    put_block_header(a, 2, h);
    put_symbol(a, h.main, 510, 'A');
    put_symbol(a, h.main, 510, 'B');
    f.entries.push_back(compressed(a, Verdict::ok, text("AB")));
    BitWriter b;
    HeaderSpec z;
    z.cl_single = 0;
    z.main_count = 510;
    z.dist_single = 0;
    put_block_header(b, 4, z);
    b.ones(3);
    b.put(0xFFFF, 16);
    f.entries.push_back(compressed(b, Verdict::ok, text("BBBB")));
    all.push_back(f);
  }

  {
    // A code-length list of lengths that are all zero keeps the table of the
    // previous block's distance code (symbol 3 has the 1-bit code 0, so the
    // table's first half holds 3) and consumes no bits, so every main length
    // comes from the same top bits: the 0 that starts the distance list
    // gives symbol 3, length 1, twice, a complete main code for the literals
    // 0 and 1. The bits after the distance list decode as those literals.
    Fixture f{"all-zero code-length list reads through the distance table", {}};
    BitWriter w;
    HeaderSpec a = all_single('a');
    a.dist_single = -1;
    a.dist[3] = 1;
    a.dist[0] = 2;
    a.dist[1] = a.dist[2] = 3;
    put_block_header(w, 1, a);
    // The main lengths take no bits, which the header writer cannot say:
    // this header is written by hand.
    w.put(6, 16);
    w.put(1, 5), w.put(0, 3);  // code-length list: one length, 0
    w.put(2, 9);               // two main lengths, both from the top bits
    w.put(0, 5), w.put(0, 5);  // distance code: single symbol 0
    w.put(0b110101, 6);        // the literals 1 1 0 1 0 1
    f.entries.push_back(compressed(w, Verdict::ok, Bytes{'a', 1, 1, 0, 1, 0, 1}));
    all.push_back(f);
  }

  {
    // Distance lengths 1,1,2,2,2,2 sum to 131,072: the test passes, the two
    // halves are filled and then the four quarters over them, so the top two
    // bits pick one of the symbols 2 to 5 and two bits are consumed.
    Fixture f{"over-full distance list fills quarters over halves", {}};
    BitWriter w;
    HeaderSpec h;
    h.cl[2] = 1;
    h.cl[4] = 1;  // length 2
    h.main[unsigned('a')] = h.main[unsigned('b')] = h.main[unsigned('c')] = 2;
    h.main[256] = 2;  // match of length 3
    const uint8_t dist[6] = {1, 1, 2, 2, 2, 2};
    for (int i = 0; i < 6; i++) h.dist[i] = dist[i];
    put_block_header(w, 8, h);
    for (int round = 0; round < 2; round++)
      for (unsigned c : {'a', 'b', 'c'}) put_symbol(w, h.main, 510, c);
    put_symbol(w, h.main, 510, 256);
    w.put(0b01, 2);  // quarter 1: symbol 3, distance 4 + next 2 bits
    w.put(0b01, 2);  // distance 5: "abc" again
    put_symbol(w, h.main, 510, 256);
    w.put(0b00, 2);  // quarter 0: symbol 2, distance 2 + next bit
    w.put(1, 1);     // distance 3: "cab"
    f.entries.push_back(compressed(w, Verdict::ok, text("abcabcabccab")));
    all.push_back(f);
  }

  {
    // Main lengths 1,1 and 2,2,2,3,4,...,12,13,13: the sum wraps to 0, all short
    // codes stay inside the table, and the two 13-bit codes start at the
    // last entry, which holds the second length-1 symbol. Walking through a
    // symbol as if it were a node is refused.
    Fixture f{"tree step through a slot that holds a symbol", {}};
    BitWriter w;
    HeaderSpec h;
    h.cl[0] = 3;
    h.cl[3] = 3;
    for (int s = 4; s <= 15; s++) h.cl[s] = 4;
    h.main[1] = h.main[2] = 1;
    h.main[3] = h.main[4] = h.main[5] = 2;
    for (int s = 6; s <= 15; s++) h.main[s] = static_cast<uint8_t>(s - 3);  // 3..12
    h.main[16] = h.main[17] = 13;
    h.dist_single = 0;
    put_block_header(w, 1, h);
    f.entries.push_back(table_error(w));
    all.push_back(f);
  }

  {
    // The two small codes share one table and one set of links. A distance
    // list of lengths that are all zero keeps the table the code-length code
    // left, whose symbols 17 and 18 are node numbers for the distance code.
    // With all ones ahead, the walk goes down the code-length tree (nodes 19
    // to 22) to its symbol 17, on into node 17, which an earlier distance
    // code built with links 17 -> 18 -> 19, back into the code-length tree
    // to node 21, and only then, on the zero bits past the buffer, to a
    // symbol: nine steps below the table, where no code needs more than
    // eight. The walk is bounded by that; an unbounded one would decode the
    // entry's one match and end without an error.
    Fixture f{"tree walk longer than the longest code", {}};
    BitWriter w;
    HeaderSpec a = all_single('a');
    a.dist_single = -1;
    for (int s = 0; s < 16; s++) a.dist[s] = static_cast<uint8_t>(s + 1);  // 1..16, then 16
    a.dist[16] = 16;
    put_block_header(w, 1, a);
    HeaderSpec b;
    for (int s = 0; s < 12; s++) b.cl[s] = static_cast<uint8_t>(s + 1);  // 1..12
    b.cl[17] = 12;
    b.main_single = 256;  // a match of 3
    b.dist_count = 1;     // one length, 0
    put_block_header(w, 1, b);
    w.put(0xFFFFFFFF, 32);
    f.entries.push_back(compressed(w, Verdict::table_error, {}, false, 4));
    all.push_back(f);
  }

  {
    Fixture f{"limits of the code lists end the entry", {}};
    auto header_bits = [](unsigned block_size) {
      BitWriter w;
      w.put(block_size, 16);
      return w;
    };
    BitWriter w = header_bits(1);
    w.put(20, 5);  // 20 code-length lengths for an alphabet of 19
    f.entries.push_back(table_error(w));

    HeaderSpec h = all_single('x');
    h.dist_single = -1;
    h.dist_count = 18;  // 18 distance lengths for an alphabet of 17
    h.dist[0] = h.dist[1] = 1;
    w = BitWriter();
    put_block_header(w, 1, h);
    f.entries.push_back(table_error(w));

    h = runs_and_ones();
    h.main_count = 511;
    h.dist_single = 0;
    w = BitWriter();
    put_block_header(w, 1, h);
    f.entries.push_back(table_error(w));

    for (int which = 0; which < 3; which++) {  // single-code symbols just past each alphabet
      h = all_single('x');
      if (which == 0) h.cl_single = 19;
      if (which == 1) h.main_single = 510;
      if (which == 2) h.dist_single = 17;
      w = BitWriter();
      put_block_header(w, 1, h);
      f.entries.push_back(table_error(w));
    }

    h = all_single('x');
    h.cl_single = -1;
    h.cl[0] = 17;  // the escape can say 17 to 20; no code is that long
    w = BitWriter();
    put_block_header(w, 1, h);
    f.entries.push_back(table_error(w));

    w = header_bits(1);  // a run of 531 zero lengths when 510 is the most
    w.put(4, 5);
    w.put(0, 3), w.put(0, 3), w.put(1, 3), w.put(0, 2), w.put(1, 3);  // symbols 2 and 3, length 1
    w.put(510, 9);
    w.put(0, 1);  // symbol 2
    w.put(511, 9);
    f.entries.push_back(table_error(w));

    h = all_single('x');
    h.cl_single = -1;
    h.cl[0] = 1;  // one code of length 1: half the code space unused
    w = BitWriter();
    put_block_header(w, 1, h);
    f.entries.push_back(table_error(w));
    all.push_back(f);
  }

  {
    // Sizes of blocks: 0 stands for 65,536 symbols; after the last symbol of
    // a block the next request reads a new header.
    Fixture f{"block sizes 1 and 65,536", {}};
    BitWriter w;
    put_block_header(w, 1, all_single('x'));
    put_block_header(w, 1, all_single('y'));
    f.entries.push_back(compressed(w, Verdict::ok, text("xy")));
    w = BitWriter();
    put_block_header(w, 65536, all_single('z'));
    put_block_header(w, 1, all_single('w'));
    Bytes out(65536, 'z');
    out.push_back('w');
    f.entries.push_back(compressed(w, Verdict::ok, out));
    all.push_back(f);
  }

  {
    // A match is copied whole even past the entry's size, and every byte
    // produced goes to the sink and into the CRC.
    Fixture f{"final match runs past the size", {}};
    BitWriter w;
    put_block_header(w, 1, all_single('k'));
    put_block_header(w, 1, all_single(509));  // length 256, distance 0
    FixtureEntry e = compressed(w, Verdict::data_error, Bytes(257, 'k'), true, 10);
    Bytes ten(10, 'k');
    e.input.file_crc = crc32(ten.data(), ten.size());
    f.entries.push_back(e);
    all.push_back(f);
  }

  {
    // Past compressed_size the bits are zero: all-zero bits are a block of
    // 65,536 literal zeros in single-code forms. Past the end of the file
    // they are 0xFF bytes, and then the first count (31) is too large.
    Fixture f{"fill bytes: zero past the data, 0xFF past the file", {}};
    FixtureEntry e = compressed(BitWriter(), Verdict::ok, Bytes(1000, 0));
    f.entries.push_back(e);
    e.input.compressed_size = 10;
    e.verdict = Verdict::table_error;
    e.check_output = false;
    f.entries.push_back(e);
    all.push_back(f);
  }

  {
    // What a distance reaches outside the entry: the first entry fills the
    // whole window; a distance of 32,768 reads it modulo its size, and one of
    // 16,384 from position 1 reads 10,240, before the entry's first byte.
    Fixture f{"distances beyond the entry and beyond the window", {}};
    std::mt19937_64 rng(7);
    StreamShape shape;
    shape.size = 26624;
    Stream s = make_stream(rng, shape);
    FixtureEntry fill;
    fill.input.data = s.data;
    fill.input.compressed_size = static_cast<uint32_t>(s.data.size());
    fill.input.original_size = 26624;
    fill.input.file_crc = crc32(s.expected.data(), s.expected.size());
    fill.verdict = Verdict::ok;
    fill.check_output = true;
    fill.output = s.expected;
    f.entries.push_back(fill);
    for (unsigned symbol : {16u, 15u}) {
      BitWriter w;
      HeaderSpec h = runs_and_ones();
      h.main[unsigned('q')] = 1;
      h.main[256] = 1;
      h.dist_single = static_cast<int>(symbol);
      put_block_header(w, 2, h);
      put_symbol(w, h.main, 510, 'q');
      put_symbol(w, h.main, 510, 256);
      w.put(0, symbol - 1);  // distance 2^(symbol-1)
      size_t from = symbol == 16 ? 20480 : 10240;
      Bytes out = {'q', s.expected[from], s.expected[from + 1], s.expected[from + 2]};
      f.entries.push_back(compressed(w, Verdict::ok, out));
    }
    all.push_back(f);
  }

  for (bool stored_fill : {false, true}) {
    // The window bytes just past where an entry stopped still belong to the
    // round before: a fast copy that writes ahead of its match must not
    // leave its extra bytes where a later (damaged) entry can read them.
    // The first entry fills the window (decoded, or stored, whose chunk
    // buffer is the window too); the second ends with a 200-byte match at
    // position 201; the third copies positions 201 to 216 from 26,423 back.
    Fixture f{stored_fill ? "window past an entry's end, after a stored fill"
                          : "window past an entry's end, after a decoded fill",
              {}};
    std::mt19937_64 rng(11);
    StreamShape shape;
    shape.size = 26624;
    Stream s = make_stream(rng, shape);
    FixtureEntry fill;
    fill.input.data = stored_fill ? s.expected : s.data;
    fill.input.method = stored_fill ? 0 : 1;
    fill.input.compressed_size = static_cast<uint32_t>(fill.input.data.size());
    fill.input.original_size = 26624;
    fill.input.file_crc = crc32(s.expected.data(), s.expected.size());
    fill.verdict = Verdict::ok;
    fill.check_output = true;
    fill.output = s.expected;
    f.entries.push_back(fill);

    BitWriter w;
    HeaderSpec h = runs_and_ones();
    h.main[unsigned('x')] = 1;
    h.main[200 + 253] = 1;
    h.dist_single = 0;
    put_block_header(w, 2, h);
    put_symbol(w, h.main, 510, 'x');
    put_symbol(w, h.main, 510, 200 + 253);
    f.entries.push_back(compressed(w, Verdict::ok, Bytes(201, 'x')));

    w = BitWriter();
    h = runs_and_ones();
    h.main[unsigned('q')] = 1;
    h.main[16 + 253] = 1;
    h.dist_single = 15;  // 16,384 + 14 bits
    put_block_header(w, 2, h);
    put_symbol(w, h.main, 510, 'q');
    put_symbol(w, h.main, 510, 16 + 253);
    w.put(26423 - 16384, 14);
    Bytes out = {'q'};
    out.insert(out.end(), s.expected.begin() + 201, s.expected.begin() + 217);
    f.entries.push_back(compressed(w, Verdict::ok, out));
    all.push_back(f);
  }

  {
    // Stored data: the garbling cursor runs on across the 26,624-byte chunks;
    // a stored entry that runs past the end of the file cannot be read.
    Fixture f{"stored entries", {}};
    Bytes plain(30000);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    FixtureEntry e;
    e.input.data = plain;
    garble_bytes(e.input.data, "pass7", 200);
    e.input.compressed_size = 30000;
    e.input.original_size = 30000;
    e.input.file_crc = crc32(plain.data(), plain.size());
    e.input.method = 0;
    e.input.garbled = true;
    e.input.password = "pass7";
    e.input.garble_modifier = 200;
    e.verdict = Verdict::ok;
    e.check_output = true;
    e.output = plain;
    f.entries.push_back(e);
    FixtureEntry empty;
    empty.input.method = 0;
    empty.input.file_crc = 0;
    empty.verdict = Verdict::ok;
    empty.check_output = true;
    f.entries.push_back(empty);
    FixtureEntry cut;
    cut.input.method = 0;
    cut.input.data = Bytes(100, 1);
    cut.input.compressed_size = 101;
    cut.verdict = Verdict::read_error;
    cut.check_output = false;
    f.entries.push_back(cut);
    all.push_back(f);
  }

  return all;
}

}  // namespace oracle
