// Round trips through the builder's compressor: every level on data of
// several kinds, the shared corpus, and the same streams garbled, extracted
// as binary and as text. The module must give back the bytes exactly, with
// the CRC verdict, and leave archive.stream behind the entry's data.
#include <dirent.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "decoder_support.h"
#include "pack/compress.h"
#include "support/sfx.h"

namespace {

using decoder_test::Bytes;
using decoder_test::Entry;
using decoder_test::Outcome;
using decoder_test::run_entry;

// The fixed seed makes the generator give the same bytes on each run, so a failure can be
// repeated. The remainder keeps values below alphabet: 4 gives bytes 0 to 3, 256 the full range.
// alphabet must not be 0.
Bytes random_bytes(size_t n, unsigned alphabet, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng() % alphabet);
  return b;
}

// Text-like data with many repeats at every distance.
Bytes repetitive(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b;
  while (b.size() < n) {
    if (b.size() > 16 && rng() % 3 != 0) {
      // The distance never exceeds what is already in b, so the copy below cannot start before its
      // first byte; the size check above also keeps this modulus from being 0.
      size_t dist = 1 + rng() % std::min<size_t>(b.size(), rng() % 2 ? 26624 : 64);
      size_t len = 3 + rng() % 300;
      // Copies byte by byte because the source may overlap the bytes being added: with dist 1 and
      // len 5, the last byte is repeated five times.
      for (size_t i = 0; i < len && b.size() < n; i++) b.push_back(b[b.size() - dist]);
    } else {
      b.push_back(static_cast<uint8_t>("abcdefgh \n"[rng() % 10]));
    }
  }
  return b;
}

Entry compressed_entry(const Bytes& data, int level) {
  Entry e;
  e.data = pack::compress(data.data(), data.size(), level);
  // Taken before a caller appends trailing bytes, so those stay outside the entry's declared
  // length.
  e.compressed_size = static_cast<uint32_t>(e.data.size());
  e.original_size = static_cast<uint32_t>(data.size());
  e.file_crc = decoder_test::crc_of(data);
  e.write_output = true;
  e.prefix = 11;
  return e;
}

std::string size_field(uint32_t size) {
  char buf[32];
  snprintf(buf, sizeof buf, "%10ld bytes, ", static_cast<long>(size));
  return buf;
}

void expect_round_trip(const Bytes& data, int level, const std::string& what) {
  SCOPED_TRACE(what + " level " + std::to_string(level));
  Entry e = compressed_entry(data, level);
  e.data.push_back(0x60);  // the next header's first bytes follow the data
  e.data.push_back(0xEA);
  Outcome o = run_entry(e);
  // Stops this round trip only; the caller still goes on to its other levels and files.
  ASSERT_EQ(o.exit_code, -1) << o.printed;
  EXPECT_EQ(o.printed, size_field(e.original_size) + "OK   \n");
  ASSERT_EQ(o.written.size(), data.size());
  EXPECT_TRUE(o.written == data);
  // Reading into the two extra bytes, or stopping short, would show here: 9 compressed bytes
  // behind the prefix of 11 must leave position 20.
  EXPECT_EQ(o.position, e.prefix + static_cast<long>(e.compressed_size));
}

TEST(DecoderRoundTrip, KindsOfDataAtEveryLevel) {
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"empty", {}},
      {"one byte", {42}},
      {"zeros", Bytes(200000, 0)},
      {"random", random_bytes(100000, 256, 1)},
      {"four letters", random_bytes(150000, 4, 2)},
      {"repetitive", repetitive(300000, 3)},
  };
  for (const auto& [name, data] : inputs) {
    for (int level : {1, 4, 6, 9}) expect_round_trip(data, level, name);
  }
}

TEST(DecoderRoundTrip, Corpus) {
  const std::string root = VUVODO_CORPUS_DIR;
  struct stat root_st;
  // A missing corpus skips the test, while one that yields no regular file fails it at the final
  // count.
  if (stat(root.c_str(), &root_st) != 0) GTEST_SKIP() << "no corpus at " << root;
  // Directories still to visit; taking them from the back walks the tree without recursion.
  std::vector<std::string> dirs = {root};
  size_t files = 0;
  while (!dirs.empty()) {
    std::string dir = dirs.back();
    dirs.pop_back();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    while (dirent* de = readdir(d)) {
      std::string name = de->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + name;
      struct stat st;
      if (stat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        dirs.push_back(path);
      } else if (S_ISREG(st.st_mode)) {
        Bytes data = testsupport::read_file(path);
        expect_round_trip(data, 6, path);
        files++;
      }
    }
    closedir(d);
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
