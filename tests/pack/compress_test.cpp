// The compressor against the test decoder: every level on data that
// exercises the parsers, hand-made streams for the forms a parser rarely
// chooses, the code-length construction, and garbling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <queue>
#include <random>
#include <string>
#include <thread>

#include "pack/compress.h"
#include "pack/encoder.h"
#include "ref_decode.h"
#include "support/blocks.h"
#include "support/sfx.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pack::Token;

Bytes random_bytes(size_t n, uint32_t seed, unsigned alphabet = 256) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng() % alphabet);
  return b;
}

// Words from a small vocabulary: long and short matches at all distances.
Bytes text_like(size_t n, uint32_t seed) {
  static const char* words[] = {"the ",    "window ",  "decoder ", "of ",     "a ",
                                "block\n", "Huffman ", "match ",   "length ", "distance ",
                                "zero ",   "(void)",   "{\n  ",    "}\n",     "return 0;\n"};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const char* w = words[rng() % (sizeof words / sizeof *words)];
    b.insert(b.end(), w, w + std::char_traits<char>::length(w));
  }
  b.resize(n);
  return b;
}

// Decodes with the test decoder and checks every property a stream must
// have: the same bytes, and no byte beyond the last one that carries bits
// (the module reads the next header right behind the bytes it fetched).
void expect_round_trip(const Bytes& data, const Bytes& stream, const std::string& what) {
  refdec::Result r = refdec::decode(stream, data.size());
  ASSERT_TRUE(r.ok) << what << ": " << r.error;
  ASSERT_EQ(r.out.size(), data.size()) << what;
  ASSERT_TRUE(r.out == data) << what << ": decoded bytes differ";
  EXPECT_EQ(stream.size(), (r.bits_used + 7) / 8) << what << ": bytes beyond the last used bit";
}

struct Sample {
  std::string name;
  Bytes data;
};

std::vector<Sample> samples() {
  std::vector<Sample> s;
  s.push_back({"empty", {}});
  s.push_back({"one byte", {0x41}});
  s.push_back({"two bytes", {0x00, 0xFF}});
  s.push_back({"three equal", {7, 7, 7}});
  s.push_back({"zeros 300000", Bytes(300000, 0)});
  s.push_back({"random 70000", random_bytes(70000, 1)});
  s.push_back({"four letters 100000", random_bytes(100000, 2, 4)});
  s.push_back({"text 200000", text_like(200000, 3)});
  // Random data, then the same again: matches at the window's full reach
  // and beyond it.
  Bytes rep = random_bytes(26624, 4);
  Bytes twice = rep;
  twice.insert(twice.end(), rep.begin(), rep.end());
  twice.insert(twice.end(), rep.begin(), rep.begin() + 1000);
  s.push_back({"random repeated at 26624", twice});
  Bytes far = random_bytes(26625, 5);
  far.insert(far.end(), far.begin(), far.begin() + 5000);
  s.push_back({"random repeated at 26625", far});
  // A mix whose statistics change: text, zeros, random, text.
  Bytes mix = text_like(50000, 6);
  mix.insert(mix.end(), 20000, 0);
  Bytes r = random_bytes(30000, 7);
  mix.insert(mix.end(), r.begin(), r.end());
  Bytes t = text_like(50000, 8);
  mix.insert(mix.end(), t.begin(), t.end());
  s.push_back({"mixed", mix});
  return s;
}

TEST(Compress, EveryLevelRoundTripsAndEndsAtItsLastBit) {
  for (const Sample& s : samples())
    for (int level = 1; level <= 9; ++level) {
      Bytes c = pack::compress(s.data.data(), s.data.size(), level);
      expect_round_trip(s.data, c, s.name + " level " + std::to_string(level));
      if (s.data.empty()) {
        EXPECT_TRUE(c.empty());
      }
    }
}

TEST(Compress, CompressesWhatRepeats) {
  Bytes zeros(300000, 0);
  Bytes text = text_like(200000, 3);
  for (int level = 1; level <= 9; ++level) {
    EXPECT_LT(pack::compress(zeros.data(), zeros.size(), level).size(), 1000u) << level;
    EXPECT_LT(pack::compress(text.data(), text.size(), level).size(), text.size() / 3) << level;
  }
  // Each stronger parser must pay off on data with structure.
  for (const Sample& s : samples()) {
    if (s.name != "text 200000" && s.name != "mixed") continue;
    size_t fast = pack::compress(s.data.data(), s.data.size(), 1).size();
    size_t lazy = pack::compress(s.data.data(), s.data.size(), 6).size();
    size_t best = pack::compress(s.data.data(), s.data.size(), 9).size();
    EXPECT_LT(lazy, fast) << s.name;
    EXPECT_LT(best, lazy) << s.name;
  }
  // After a long run of positions without a match the search steps over
  // positions; a repeat of such data within the window, and data that
  // compresses behind it, are still found in full.
  const Bytes noise = random_bytes(26000, 12);
  Bytes repeated = noise;
  repeated.insert(repeated.end(), noise.begin(), noise.end());
  Bytes noise_then_text = random_bytes(200000, 13);
  noise_then_text.insert(noise_then_text.end(), text.begin(), text.end());
  for (int level = 1; level <= 9; ++level) {
    EXPECT_LT(pack::compress(repeated.data(), repeated.size(), level).size(), noise.size() + 500) << level;
    const size_t text_alone = pack::compress(text.data(), text.size(), level).size();
    EXPECT_LT(pack::compress(noise_then_text.data(), noise_then_text.size(), level).size(),
              200000 + 200 + text_alone + text_alone / 100)
        << level;
  }
  // Random bytes cannot shrink, but the blocks must not cost much more.
  Bytes rnd = random_bytes(70000, 1);
  EXPECT_LT(pack::compress(rnd.data(), rnd.size(), 9).size(), rnd.size() + rnd.size() / 50);
}

TEST(Compress, IfSmallerGivesTheStreamExactlyWhenItIsSmaller) {
  // Random bytes with a growing run of zeros behind them cross from "does
  // not pay" to "pays" one byte of output at a time, so the sizes on both
  // sides of the line, and the line itself, are met at every level.
  for (int level = 1; level <= 9; ++level) {
    std::vector<Bytes> inputs = {random_bytes(1, 9), random_bytes(40000, 4), text_like(30000, 5)};
    for (size_t zeros = 0; zeros <= 120; zeros += 2) {
      Bytes d = random_bytes(3000, 6);
      d.insert(d.end(), zeros, 0);
      inputs.push_back(d);
    }
    size_t met_smaller = 0, met_not = 0;
    for (const Bytes& d : inputs) {
      const std::string what = "level " + std::to_string(level) + ", " + std::to_string(d.size()) + " bytes";
      const Bytes full = pack::compress(d.data(), d.size(), level);
      const std::optional<Bytes> maybe = pack::compress_if_smaller(d.data(), d.size(), level);
      if (full.size() < d.size()) {
        ++met_smaller;
        ASSERT_TRUE(maybe.has_value()) << what;
        EXPECT_EQ(*maybe, full) << what;
      } else {
        ++met_not;
        EXPECT_FALSE(maybe.has_value()) << what << ": " << full.size();
      }
    }
    EXPECT_GT(met_smaller, 2u) << level;
    EXPECT_GT(met_not, 2u) << level;
  }
  EXPECT_FALSE(pack::compress_if_smaller(nullptr, 0, 6).has_value());
  // Beyond one segment, on any number of threads.
  const Bytes text = text_like((size_t{3} << 19) + 77, 8);
  const Bytes noise = random_bytes((size_t{3} << 19) + 77, 8);
  const Bytes full = pack::compress(text.data(), text.size(), 6);
  for (unsigned threads : {1u, 3u}) {
    const std::optional<Bytes> maybe = pack::compress_if_smaller(text.data(), text.size(), 6, threads);
    ASSERT_TRUE(maybe.has_value()) << threads;
    EXPECT_EQ(*maybe, full) << threads;
    EXPECT_FALSE(pack::compress_if_smaller(noise.data(), noise.size(), 6, threads).has_value()) << threads;
  }
}

TEST(Compress, CorpusFilesRoundTrip) {
  std::filesystem::path root(VUVODO_CORPUS_DIR);
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "no corpus at " << root;
  // A few files of each kind, the larger ones cut to keep the test quick.
  std::vector<std::filesystem::path> files;
  for (const char* dir : {"text", "man", "data", "code", "bin"}) {
    std::vector<std::filesystem::path> in_dir;
    for (auto& e : std::filesystem::recursive_directory_iterator(root / dir))
      if (e.is_regular_file()) in_dir.push_back(e.path());
    std::sort(in_dir.begin(), in_dir.end());
    for (size_t i = 0; i < in_dir.size() && i < 3; ++i) files.push_back(in_dir[i]);
  }
  for (const auto& f : files) {
    Bytes data = testsupport::read_file(f.string());
    if (data.size() > 600000) data.resize(600000);
    for (int level : {1, 4, 6, 9}) {
      Bytes c = pack::compress(data.data(), data.size(), level);
      expect_round_trip(data, c, f.string() + " level " + std::to_string(level));
    }
  }
}

TEST(Compress, IsDeterministicAcrossThreads) {
  Bytes data = text_like(300000, 11);
  for (int level : {1, 6, 9}) {
    Bytes expected = pack::compress(data.data(), data.size(), level);
    std::vector<Bytes> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got)
      threads.emplace_back([&g, &data, level] { g = pack::compress(data.data(), data.size(), level); });
    for (auto& t : threads) t.join();
    for (const Bytes& g : got) EXPECT_TRUE(g == expected) << level;
  }
}

TEST(Compress, SegmentsOnThreadsGiveTheSameStream) {
  // Three segments and a bit; the text repeats across the segment ends, so
  // matches reach back over them.
  Bytes data = text_like(1100000, 12);
  Bytes tail = random_bytes(300000, 13);
  data.insert(data.end(), tail.begin(), tail.end());
  data.insert(data.end(), data.begin() + 1048000, data.begin() + 1100000);
  data.insert(data.end(), tail.begin(), tail.end());
  data.insert(data.end(), data.begin(), data.begin() + 900000);
  for (int level : {1, 6, 7, 9}) {
    Bytes one = pack::compress(data.data(), data.size(), level);
    expect_round_trip(data, one, "segments level " + std::to_string(level));
    for (unsigned threads : {2u, 8u})
      EXPECT_TRUE(pack::compress_parallel(data.data(), data.size(), level, threads) == one)
          << level << " on " << threads << " threads";
  }
  // A last segment of one to three bytes, too short for any match.
  for (size_t extra : {0, 1, 3}) {
    Bytes edge(data.begin(), data.begin() + (1 << 20) + extra);
    for (int level : {1, 9})
      expect_round_trip(edge, pack::compress_parallel(edge.data(), edge.size(), level, 2),
                        "1 MiB + " + std::to_string(extra) + " level " + std::to_string(level));
  }
}

// Read a segment at a time, the stream is that of the whole input in
// memory; a failed read or a refused write stops the work and says so.
TEST(Compress, StreamFromPiecesAndItsFailures) {
  Bytes data = text_like(3 * (1 << 20) + 777, 14);
  Bytes whole = pack::compress(data.data(), data.size(), 6);
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    // fail_read_at: the read that fails; write_limit: bytes taken before a
    // write is refused.
    struct Case {
      size_t fail_read_at, write_limit;
      bool ok;
    } cases[] = {{~size_t{0}, ~size_t{0}, true}, {2, ~size_t{0}, false}, {~size_t{0}, 100000, false}};
    for (const Case& c : cases) {
      size_t at = 0, reads = 0;
      Bytes out;
      bool ok = pack::compress_stream(
          6, threads,
          [&](uint8_t* buffer, size_t count) -> long long {
            if (reads++ == c.fail_read_at) return -1;
            count = std::min(count, data.size() - at);
            std::copy_n(data.begin() + static_cast<long>(at), count, buffer);
            at += count;
            return static_cast<long long>(count);
          },
          [&](const uint8_t* bytes, size_t count) {
            if (out.size() + count > c.write_limit) return false;
            out.insert(out.end(), bytes, bytes + count);
            return true;
          });
      EXPECT_EQ(ok, c.ok);
      if (c.ok) {
        EXPECT_TRUE(out == whole);
      } else {
        EXPECT_LT(out.size(), whole.size());
      }
    }
  }
}

// Compression stops after the first segment only where samples of the rest
// find nothing compressible and the first segment does not compress; then
// nothing is written. Everything else is compressed in full, on any number
// of threads. (At the fastest level, to keep the test quick: the rule is
// the same at every level.)
TEST(Compress, GivesUpOnlyOnInputThatCompressesNowhere) {
  const size_t mib = size_t{1} << 20;
  auto from = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  struct Case {
    std::string name;
    Bytes data;
    bool sampled_incompressible, given_up;
  } cases[] = {
      {"noise", random_bytes(3 * mib + 77, 31), true, true},
      {"noise, text at its end", from({random_bytes(3 * mib, 32), text_like(40000, 33)}), false, false},
      {"noise, text in its middle", from({random_bytes(2 * mib, 34), text_like(mib / 2, 35), random_bytes(mib, 36)}),
       false, false},
      {"text, then noise", from({text_like(mib, 37), random_bytes(2 * mib, 38)}), true, false},
      {"one segment of noise", random_bytes(mib, 39), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes& d = c.data;
    auto sample = [&](uint64_t offset, uint8_t* buffer, size_t count) {
      count = static_cast<size_t>(std::min<uint64_t>(count, d.size() - offset));
      std::copy_n(d.begin() + static_cast<long>(offset), count, buffer);
      return static_cast<long long>(count);
    };
    const bool give_up = pack::may_give_up(d.size(), sample);
    EXPECT_EQ(give_up, c.sampled_incompressible);
    const Bytes whole = pack::compress(d.data(), d.size(), 1);
    for (unsigned threads : {1u, 3u}) {
      size_t at = 0;
      Bytes out;
      bool gave_up = !c.given_up;
      EXPECT_TRUE(pack::compress_stream(
          1, threads,
          [&](uint8_t* buffer, size_t count) {
            count = std::min(count, d.size() - at);
            std::copy_n(d.begin() + static_cast<long>(at), count, buffer);
            at += count;
            return static_cast<long long>(count);
          },
          [&](const uint8_t* bytes, size_t count) {
            out.insert(out.end(), bytes, bytes + count);
            return true;
          },
          give_up, &gave_up));
      EXPECT_EQ(gave_up, c.given_up) << threads;
      EXPECT_TRUE(c.given_up ? out.empty() : out == whole) << threads;
      const std::optional<Bytes> maybe = pack::compress_if_smaller(d.data(), d.size(), 1, threads);
      EXPECT_EQ(maybe.has_value(), whole.size() < d.size() && !c.given_up) << threads;
      if (maybe) {
        EXPECT_TRUE(*maybe == whole) << threads;
      }
    }
  }
  // A sample that cannot be read allows nothing.
  EXPECT_FALSE(pack::may_give_up(3 * mib, [](uint64_t, uint8_t*, size_t) { return -1LL; }));
}

// Hand-made streams.

Bytes stream_of(const std::vector<std::vector<Token>>& blocks) { return testsupport::encode_blocks(blocks); }

TEST(Blocks, WindowEdgesAndLongestMatches) {
  // 26,620 random literals, then a match from the very first byte that
  // crosses the decoder's window end, then the longest distance (26,623)
  // with the longest length, then distance 0 with length 256.
  Bytes lit = random_bytes(26620, 21);
  std::vector<Token> t;
  for (uint8_t b : lit) t.push_back(Token::literal(b));
  t.push_back(Token::match(10, 26619));
  t.push_back(Token::match(256, 26623));
  t.push_back(Token::match(256, 0));
  t.push_back(Token::literal(0x5A));
  t.push_back(Token::match(256, 0));
  Bytes expected = testsupport::expand_tokens(t);
  ASSERT_EQ(expected.size(), 26620u + 10 + 256 + 256 + 1 + 256);
  EXPECT_EQ(expected[26620], lit[0]);
  refdec::Result r = refdec::decode(stream_of({t}), expected.size());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.out == expected);
  EXPECT_EQ(r.max_distance, 26623u);
  EXPECT_EQ(r.max_length, 256u);
}

TEST(Blocks, OneSymbolCodes) {
  // Block 1: one literal (main code of one symbol, no distances). Block 2:
  // 300 matches of length 256 at distance 0 (both codes of one symbol: the
  // symbols take no bits at all).
  std::vector<Token> b1{Token::literal('x')};
  std::vector<Token> b2(300, Token::match(256, 0));
  Bytes s = stream_of({b1, b2});
  Bytes expected(1 + 300 * 256, 'x');
  refdec::Result r = refdec::decode(s, expected.size());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.out == expected);
  EXPECT_EQ(r.blocks, 2u);
  EXPECT_EQ(r.single_codes, 4u);
  // Two 10-bit small codes and two 18-bit main forms, two sizes, one 8-bit
  // literal... and nothing for the 300 matches.
  EXPECT_LE(s.size(), 16u);
}

TEST(Blocks, FullBlockHasSizeFieldZero) {
  Bytes lit = random_bytes(65537, 22);
  std::vector<Token> all;
  for (uint8_t b : lit) all.push_back(Token::literal(b));
  std::vector<Token> first(all.begin(), all.begin() + 65536);
  std::vector<Token> second(all.begin() + 65536, all.end());
  Bytes s = stream_of({first, second});
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(s[1], 0);
  refdec::Result r = refdec::decode(s, lit.size());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.out == lit);
  EXPECT_EQ(r.blocks, 2u);
  EXPECT_EQ(r.max_block, 65536u);

  pack::BitWriter w;
  EXPECT_FALSE(pack::write_block(w, all.data(), all.size(), pack::BlockCodes{}));
}

TEST(Blocks, GivenCodeLengthsUpTo16Bits) {
  // Literal s (0 to 15) takes s + 1 bits and the match of length 4 takes 16:
  // a complete code whose two longest codes are 16 bits. Distances: symbols
  // 0 and 1, one bit each.
  pack::BlockCodes codes;
  for (unsigned s = 0; s < 16; ++s) codes.main[s] = static_cast<uint8_t>(s + 1);
  codes.main[4 + 253] = 16;
  codes.distance[0] = 1;
  codes.distance[1] = 1;
  std::vector<Token> t{Token::literal(15), Token::literal(0),  Token::literal(14),
                       Token::match(4, 0), Token::literal(15), Token::match(4, 1)};
  pack::BitWriter w;
  ASSERT_TRUE(pack::write_block(w, t.data(), t.size(), codes));
  uint64_t header = w.bit_count() - (16 + 1 + 15 + 16 + 1 + 16 + 16 + 1);
  EXPECT_EQ(header, pack::header_bits(codes));
  Bytes expected = testsupport::expand_tokens(t);
  EXPECT_EQ(expected, (Bytes{15, 0, 14, 14, 14, 14, 14, 15, 14, 15, 14, 15}));
  refdec::Result r = refdec::decode(w.finish(), expected.size());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.out == expected);
  EXPECT_EQ(r.max_code_length, 16u);
}

TEST(Blocks, HeaderSizeIsExactForZeroRunsAndSkewedCounts) {
  // Main codes whose zero runs have the lengths where the run symbols meet
  // (1, 2, 3, 18, 19, 20, 38, ... up to 507), with counts from flat to
  // steep. Each block must decode with the strict decoder and take exactly
  // header_bits + payload_bits, the size the parsers and the splitter plan
  // with.
  const unsigned runs[] = {1, 2, 3, 4, 17, 18, 19, 20, 21, 22, 36, 37, 38, 39, 40, 100, 255, 300, 489, 507};
  for (unsigned run : runs)
    for (unsigned steep : {1u, 3u, 40u}) {
      // Literals 0 and run + 1 (a match length from 256 on), the last main
      // symbol, and a spread of literals at the top of the byte range.
      std::vector<unsigned> used{0, run + 1, 509};
      for (unsigned s = 240; s < 256; s += 3) used.push_back(s);
      std::sort(used.begin(), used.end());
      used.erase(std::unique(used.begin(), used.end()), used.end());
      std::vector<Token> t{Token::literal(0)};
      for (size_t k = 0; k < used.size(); ++k) {
        unsigned m = used[k];
        unsigned count = 1 + static_cast<unsigned>(k * k * steep % 97);
        for (unsigned c = 0; c < count; ++c)
          t.push_back(m < 256 ? Token::literal(static_cast<uint8_t>(m)) : Token::match(m - 253, 0));
      }
      pack::Frequencies f;
      f.add(t.data(), t.size());
      pack::BlockCodes codes = pack::codes_for(f);
      pack::BitWriter w;
      std::string what = "run " + std::to_string(run) + " steep " + std::to_string(steep);
      ASSERT_TRUE(pack::write_block(w, t.data(), t.size(), codes)) << what;
      EXPECT_EQ(w.bit_count(), pack::header_bits(codes) + pack::payload_bits(codes, f)) << what;
      Bytes expected = testsupport::expand_tokens(t);
      refdec::Result r = refdec::decode(w.finish(), expected.size());
      ASSERT_TRUE(r.ok) << what << ": " << r.error;
      EXPECT_TRUE(r.out == expected) << what;
      // The code is never worse than plain optimal lengths with their header.
      EXPECT_LE(pack::header_bits(codes) + pack::payload_bits(codes, f), pack::block_bits(f) + 0u) << what;
    }
}

TEST(Blocks, WriteBlockRefusesLengthsThatCannotCarryTheTokens) {
  constexpr unsigned kA = 'a', kB = 'b', kC = 'c';
  std::vector<Token> t{Token::literal('a'), Token::literal('b')};
  pack::BitWriter w;
  pack::BlockCodes incomplete;
  incomplete.main[kA] = 1;
  incomplete.main[kB] = 2;
  EXPECT_FALSE(pack::write_block(w, t.data(), t.size(), incomplete));
  pack::BlockCodes missing;
  missing.main[kA] = 1;
  missing.main[kC] = 1;
  EXPECT_FALSE(pack::write_block(w, t.data(), t.size(), missing));
  pack::BlockCodes too_long;
  too_long.main[kA] = 1;
  too_long.main[kB] = 17;
  EXPECT_FALSE(pack::write_block(w, t.data(), t.size(), too_long));
  pack::BlockCodes fine;
  fine.main[kA] = 1;
  fine.main[kB] = 1;
  EXPECT_TRUE(pack::write_block(w, t.data(), t.size(), fine));
  // Size 16; code-length code: count 4, lengths 0 1 1 in 3 bits each, the
  // 2-bit zero count, length 1 (19); main: count 99, a run of 97 zeros
  // (1 + 9 bits), two lengths 1 (21); distance code in one-symbol form (10);
  // two 1-bit literals.
  EXPECT_EQ(w.bit_count(), 16 + 19 + 21 + 10 + 2u);
}

// Code lengths.

uint64_t huffman_cost(const std::vector<uint32_t>& freq) {
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> q;
  for (uint32_t f : freq)
    if (f) q.push(f);
  uint64_t cost = 0;
  while (q.size() > 1) {
    uint64_t a = q.top();
    q.pop();
    uint64_t b = q.top();
    q.pop();
    cost += a + b;
    q.push(a + b);
  }
  return cost;
}

TEST(CodeLengths, OptimalCompleteAndLimited) {
  std::mt19937 rng(31);
  for (int round = 0; round < 50; ++round) {
    unsigned n = 2 + rng() % 509;
    std::vector<uint32_t> freq(n);
    for (auto& f : freq) f = (rng() % 3 == 0) ? 0 : 1 + rng() % 1000;
    freq[0] = 1;
    freq[n - 1] = 5;
    std::vector<uint8_t> len(n);
    pack::build_code_lengths(freq.data(), n, 16, len.data());
    uint64_t cost = 0, kraft = 0;
    for (unsigned s = 0; s < n; ++s) {
      EXPECT_EQ(len[s] == 0, freq[s] == 0);
      cost += uint64_t{freq[s]} * len[s];
      if (len[s]) kraft += 1u << (16 - len[s]);
    }
    EXPECT_EQ(kraft, 65536u);
    // Unlimited, package-merge gives Huffman's cost; the limit may add a
    // little where Huffman would go deeper than 16.
    std::vector<uint8_t> deep(n);
    pack::build_code_lengths(freq.data(), n, 30, deep.data());
    uint64_t deep_cost = 0;
    unsigned deepest = 0;
    for (unsigned s = 0; s < n; ++s) {
      deep_cost += uint64_t{freq[s]} * deep[s];
      deepest = std::max<unsigned>(deepest, deep[s]);
    }
    EXPECT_EQ(deep_cost, huffman_cost(freq));
    if (deepest <= 16) {
      EXPECT_EQ(cost, deep_cost);
    } else {
      EXPECT_GT(cost, deep_cost);
    }
  }
  // Fibonacci weights would make a 30-bit code; the limit holds it to 16
  // (and 7 for the small codes' tries) and keeps it complete.
  std::vector<uint32_t> fib{1, 1};
  while (fib.size() < 30) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
  for (unsigned limit : {16u, 7u, 5u}) {
    std::vector<uint8_t> len(fib.size());
    pack::build_code_lengths(fib.data(), static_cast<unsigned>(fib.size()), limit, len.data());
    uint64_t kraft = 0;
    unsigned longest = 0;
    for (uint8_t l : len) {
      kraft += 1ull << (limit - l);
      longest = std::max<unsigned>(longest, l);
    }
    EXPECT_EQ(longest, limit);
    EXPECT_EQ(kraft, 1ull << limit);
  }
  // Fibonacci literals through a real block: the main code is cut to 16 bits.
  std::vector<Token> t;
  for (unsigned s = 0; s < 25; ++s)
    for (uint32_t k = 0; k < fib[s]; ++k) t.push_back(Token::literal(static_cast<uint8_t>(s)));
  t.resize(65536);
  Bytes expected = testsupport::expand_tokens(t);
  refdec::Result r = refdec::decode(stream_of({t}), expected.size());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.out == expected);
  EXPECT_EQ(r.max_code_length, 16u);
}

TEST(CodeLengths, CanonicalOrderIsLengthThenSymbol) {
  uint8_t len[6] = {3, 2, 0, 3, 2, 2};
  uint16_t code[6];
  pack::canonical_codes(len, 6, code);
  EXPECT_EQ(code[1], 0b00);
  EXPECT_EQ(code[4], 0b01);
  EXPECT_EQ(code[5], 0b10);
  EXPECT_EQ(code[0], 0b110);
  EXPECT_EQ(code[3], 0b111);
}

TEST(Garble, KeyIsModifierPlusPasswordInACycle) {
  Bytes data = {0x00, 0x00, 0x00, 0x00, 0xFF};
  pack::garble(data.data(), data.size(), "ab\xF0", 0x20);
  // 0x20 + 'a', 0x20 + 'b', (0x20 + 0xF0) mod 256, then 'a' again.
  EXPECT_EQ(data, (Bytes{0x81, 0x82, 0x10, 0x81, 0xFF ^ 0x82}));
  pack::garble(data.data(), data.size(), "ab\xF0", 0x20);
  EXPECT_EQ(data, (Bytes{0, 0, 0, 0, 0xFF}));
}

}  // namespace
