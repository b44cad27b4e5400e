// kivpack on inputs larger than one compressor segment, which it reads and
// compresses piece by piece: the stream it stores must stay the same byte
// for byte at every level and thread count, so that archives stay
// reproducible across versions and a change to the compressor's output is
// seen at once.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "kivpack_test_util.h"
#include "pack/archive_writer.h"
#include "pack/compress.h"

namespace {

using namespace kivtest;
using testsupport::Bytes;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Three segments and a short fourth (2 MiB + 5,000 bytes): text, random
// bytes, text again that repeats across the segment ends, and a tail so
// short that its segment's search tables would be sized differently if the
// segment were taken on its own.
Bytes multi_segment_input() {
  std::string text = text_lines(30000, 21);
  Bytes b(text.begin(), text.end());
  Bytes noise = random_bytes(200000, 22);
  b.insert(b.end(), noise.begin(), noise.end());
  b.insert(b.end(), b.begin() + 1000000, b.begin() + 1100000);
  std::string more = text_lines(30000, 23);
  b.insert(b.end(), more.begin(), more.end());
  b.resize((size_t{2} << 20) + 5000);
  return b;
}

uint64_t fnv1a64(const Bytes& b) {
  uint64_t h = 14695981039346656037ull;
  for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The digest of the stored stream at each level, the same for every thread
// count. A change here means archives made by this version differ from the
// ones before it: that is only right on purpose, with the new values.
TEST(KivpackStream, MultiSegmentStreamIsUnchanged) {
  struct Want {
    int level;
    uint32_t compressed_size;
    uint64_t digest;
  } const want[] = {
      {1, 585438, 0x5366d2e3735d9c9dull}, {2, 566047, 0x93f542c56eb629cbull}, {3, 542618, 0xe325b54ac5c0f3f9ull},
      {4, 540452, 0x31d2453a53c03de4ull}, {5, 522289, 0x6002d7bb58b89d6cull}, {6, 506028, 0x71d73d97ac00819bull},
      {7, 488559, 0x229dad684f467034ull}, {8, 486724, 0x6a2b60624957cff1ull}, {9, 484996, 0x602fc8ee9feb8bdfull},
  };
  TempDir dir;
  Bytes input = multi_segment_input();
  write_file(dir / "big.txt", input);
  const uint32_t crc = pack::crc32_of(input.data(), input.size());
  for (const Want& w : want) {
    for (const char* threads : {"-j1", "-j4"}) {
      std::string level = "-" + std::to_string(w.level);
      auto r = kivpack({"-A", "-q", level, threads, dir / "a.kiv", dir / "big.txt"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      auto h = parse_archive(read_file(dir / "a.kiv"), 0);
      ASSERT_EQ(h.size(), 2u);
      const Header& e = h[1];
      EXPECT_EQ(e.method, 1);
      EXPECT_EQ(e.original_size, input.size());
      EXPECT_EQ(e.file_crc, crc);
      char got[64];
      snprintf(got, sizeof got, "{%d, %" PRIu32 ", 0x%016" PRIx64 "ull}", w.level, e.compressed_size, fnv1a64(e.data));
      EXPECT_EQ(e.compressed_size, w.compressed_size) << level << " " << threads << ": " << got;
      EXPECT_EQ(fnv1a64(e.data), w.digest) << level << " " << threads << ": " << got;
    }
  }
}

// A large file that does not compress is stored as it is: compression
// stops after the first segment and the file is read again from its start,
// unchanged, so without a warning. With a password its bytes are garbled in
// one cycle of the password across the whole file.
TEST(KivpackStream, LargeFileThatDoesNotCompressIsStored) {
  TempDir dir;
  Bytes input = random_bytes((size_t{5} << 19) + 3, 41);  // 2.5 MiB and a bit
  write_file(dir / "noise.bin", input);
  write_file(dir / "pw", "k3y\n");
  for (const char* level : {"-1", "-9"}) {
    for (const char* threads : {"-j1", "-j3"}) {
      SCOPED_TRACE(std::string(level) + " " + threads);
      auto r = kivpack({"-A", "-q", level, threads, "--password-file", dir / "pw", dir / "a.kiv", dir / "noise.bin"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      auto h = parse_archive(read_file(dir / "a.kiv"), 0);
      ASSERT_EQ(h.size(), 2u);
      const Header& e = h[1];
      EXPECT_EQ(e.method, 0) << level;
      EXPECT_EQ(e.original_size, input.size());
      EXPECT_EQ(e.compressed_size, input.size());
      EXPECT_EQ(e.file_crc, pack::crc32_of(input.data(), input.size()));
      Bytes plain = e.data;
      pack::garble(plain.data(), plain.size(), "k3y", e.garble_modifier);
      EXPECT_TRUE(plain == input) << level;
    }
  }
}

}  // namespace
