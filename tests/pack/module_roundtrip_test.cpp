// Compressed streams through the real module: hand-made streams for the
// forms the decoder must take exactly (the window's end, the longest
// distance, distance 0 with length 256 at window position 0, one-symbol
// codes, full 65,536-symbol blocks, 16-bit codes), the compressor's own
// output at several levels, and a garbled entry, packed into one archive
// behind the module, then tested and extracted by it.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "pack/archive_writer.h"
#include "pack/compress.h"
#include "pack/encoder.h"
#include "ref_decode.h"
#include "support/archive_writer.h"
#include "support/blocks.h"
#include "support/sfx.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pack::Token;

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Bytes text_like(size_t n, uint32_t seed) {
  static const char* words[] = {"alpha ", "beta ", "gamma\n", "delta ", "epsilon ", "zeta\n"};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const char* w = words[rng() % 6];
    b.insert(b.end(), w, w + std::char_traits<char>::length(w));
    if (rng() % 16 == 0) b.push_back(static_cast<uint8_t>(rng()));
  }
  b.resize(n);
  return b;
}

struct Entry {
  std::string name;
  Bytes original;
  Bytes stream;
  std::string password;  // garbled with it when not empty
};

// Window edges: 26,624 bytes exactly (the first window goes to the sink),
// then distance 0 with length 256 at window position 0, the longest
// distance with the longest length, and a match that crosses the end of
// the second window.
Entry window_edges() {
  std::vector<Token> t;
  for (uint8_t b : random_bytes(26620, 41)) t.push_back(Token::literal(b));
  t.push_back(Token::match(4, 26619));
  t.push_back(Token::match(256, 0));
  t.push_back(Token::match(256, 26623));
  size_t produced = 26624 + 512;
  for (uint8_t b : random_bytes(2 * 26624 - 10 - produced, 42)) t.push_back(Token::literal(b));
  t.push_back(Token::match(20, 1000));
  Bytes original = testsupport::expand_tokens(t);
  return {"EDGES.BIN", original, testsupport::encode_blocks({t}), ""};
}

// One literal, then 300 matches that take no bits at all.
Entry one_symbol_codes() {
  std::vector<Token> b1{Token::literal('x')};
  std::vector<Token> b2(300, Token::match(256, 0));
  return {"SINGLE.BIN", Bytes(1 + 300 * 256, 'x'), testsupport::encode_blocks({b1, b2}), ""};
}

// Two full blocks (size field 0) and a one-symbol block after them.
Entry full_blocks() {
  Bytes lit = random_bytes(2 * 65536 + 1, 43);
  std::vector<Token> all;
  for (uint8_t b : lit) all.push_back(Token::literal(b));
  std::vector<std::vector<Token>> blocks{{all.begin(), all.begin() + 65536},
                                         {all.begin() + 65536, all.begin() + 131072},
                                         {all.begin() + 131072, all.end()}};
  return {"FULL.BIN", lit, testsupport::encode_blocks(blocks), ""};
}

// Codes of 1 to 16 bits, the 16-bit ones used: literal s takes s + 1 bits,
// the match of length 4 takes 16.
Entry sixteen_bit_codes() {
  pack::BlockCodes codes;
  for (unsigned s = 0; s < 16; ++s) codes.main[s] = static_cast<uint8_t>(s + 1);
  codes.main[4 + 253] = 16;
  codes.distance[0] = 1;
  codes.distance[1] = 1;
  std::vector<Token> t;
  for (unsigned k = 0; k < 40; ++k) {
    t.push_back(Token::literal(static_cast<uint8_t>(k % 16)));
    t.push_back(Token::literal(15));
    t.push_back(Token::match(4, k % 2));
  }
  pack::BitWriter w;
  EXPECT_TRUE(pack::write_block(w, t.data(), t.size(), codes));
  return {"LONGCODE.BIN", testsupport::expand_tokens(t), w.finish(), ""};
}

// All 256 literals with 8-bit codes: the code-length code has one symbol
// and is sent in its one-symbol form while the main code is not.
Entry flat_literals() {
  pack::BlockCodes codes;
  for (unsigned s = 0; s < 256; ++s) codes.main[s] = 8;
  std::vector<Token> t;
  for (uint8_t b : random_bytes(5000, 47)) t.push_back(Token::literal(b));
  pack::BitWriter w;
  EXPECT_TRUE(pack::write_block(w, t.data(), t.size(), codes));
  EXPECT_EQ(w.bit_count(), 16 + 10 + 9 + 10 + 5000 * 8u);
  return {"FLAT.BIN", testsupport::expand_tokens(t), w.finish(), ""};
}

Entry compressed(const std::string& name, const Bytes& data, int level, const std::string& password = "") {
  return {name, data, pack::compress(data.data(), data.size(), level), password};
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(ModuleRoundTrip, HandMadeAndCompressedEntriesTestAndExtractExactly) {
  std::vector<Entry> entries{window_edges(),
                             one_symbol_codes(),
                             full_blocks(),
                             sixteen_bit_codes(),
                             flat_literals(),
                             compressed("EMPTY.BIN", {}, 6),
                             compressed("ZEROS.BIN", Bytes(100000, 0), 9)};
  const Bytes text = text_like(400000, 44);
  for (int level : {1, 4, 6, 7, 9}) entries.push_back(compressed("TEXT" + std::to_string(level) + ".BIN", text, level));
  entries.push_back(compressed("RANDOM.BIN", random_bytes(50000, 45), 9));
  entries.push_back(compressed("LOCKED.BIN", text_like(60000, 46), 6, "Open Sesame"));

  std::vector<uint8_t> archive;
  testsupport::ArchiveWriter writer(archive);
  pack::HeaderFields main;
  main.path = "EDGES.KIV";
  main.timestamp = 0x1B2F6000;
  writer.main_header(main);
  for (Entry& e : entries) {
    // Each stream must hold exactly the bytes that carry its bits.
    refdec::Result r = refdec::decode(e.stream, e.original.size());
    ASSERT_TRUE(r.ok) << e.name << ": " << r.error;
    ASSERT_TRUE(r.out == e.original) << e.name;
    ASSERT_EQ(e.stream.size(), (r.bits_used + 7) / 8) << e.name;
    pack::HeaderFields f;
    f.path = e.name;
    f.timestamp = 0x1B2F6000;
    f.method = kiv::kMethodCompressed;
    Bytes stored = e.stream;
    if (!e.password.empty()) {
      f.flags = kiv::kFlagGarbled;
      f.garble_modifier = 0x9C;
      pack::garble(stored.data(), stored.size(), e.password, f.garble_modifier);
    }
    writer.add_entry(f, e.original, stored);
  }
  writer.end_marker();

  testsupport::TempDir dir;
  std::string sfx = testsupport::make_sfx(dir / "edges", archive);

  testsupport::RunOptions test;
  test.args = {"-t", "-gOpen Sesame"};
  test.cwd = dir.path();
  testsupport::RunResult t = testsupport::run_program(sfx, test);
  EXPECT_EQ(t.exit_code, 0) << t.out;
  EXPECT_EQ(count_of(t.out, "OK   \n"), entries.size()) << t.out;
  EXPECT_EQ(count_of(t.out, "Data error!"), 0u) << t.out;

  std::string out_dir = dir / "out";
  std::filesystem::create_directory(out_dir);
  testsupport::RunOptions extract;
  extract.args = {"-x", "-y", "-gOpen Sesame", out_dir + "/"};
  extract.cwd = dir.path();
  testsupport::RunResult x = testsupport::run_program(sfx, extract);
  EXPECT_EQ(x.exit_code, 0) << x.out;
  for (const Entry& e : entries) {
    ASSERT_TRUE(testsupport::file_exists(out_dir + "/" + e.name)) << e.name << "\n" << x.out;
    EXPECT_TRUE(testsupport::read_file(out_dir + "/" + e.name) == e.original) << e.name;
  }
}

}  // namespace
