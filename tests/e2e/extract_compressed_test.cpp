// Extraction of compressed entries on the real module: contents, a wrong
// password, data beyond what the decoder needs (a full disk and a break are
// with the other runs cut short, in faults_interrupt_test.cpp).

#include "e2e/extract_fixture.h"
#include "pack/compress.h"

namespace extract_e2e {
namespace {

using Files = std::vector<std::string>;
using testsupport::read_file;

Bytes sample(size_t size, uint32_t seed) {
  // Words from a small vocabulary with some noise: compresses, but not to
  // nothing, and uses literals, matches and many distances.
  static const char* const words[] = {"alpha ", "beta ", "gamma\n", "delta ", "epsilon ", "zeta\n", "eta ", "theta "};
  Bytes b;
  b.reserve(size);
  uint32_t x = seed;
  while (b.size() < size) {
    x = x * 1103515245u + 12345u;
    if ((x >> 28) == 0) {
      b.push_back(static_cast<uint8_t>(x >> 16));
    } else {
      for (const char* w = words[(x >> 20) & 7]; *w && b.size() < size; w++) b.push_back(static_cast<uint8_t>(*w));
    }
  }
  return b;
}

pack::HeaderFields compressed_fields(const std::string& path, const Bytes& original, const Bytes& stream,
                                     uint8_t file_type = kiv::kTypeBinary) {
  pack::HeaderFields f = entry_fields(path);
  f.method = kiv::kMethodCompressed;
  f.file_type = file_type;
  f.original_size = static_cast<uint32_t>(original.size());
  f.compressed_size = static_cast<uint32_t>(stream.size());
  f.file_crc = pack::crc32_of(original.data(), original.size());
  return f;
}

Bytes compress(const Bytes& data, int level = 6) { return pack::compress(data.data(), data.size(), level); }

std::string uncompressing_ok(long size) { return "Uncompressing " + size_field(size) + "OK   \n"; }

// Binary and text entries of several sizes, the text one with its line
// ends; the files hold exactly the original bytes.
TEST(Compressed, ExtractsExactly) {
  const Bytes small = sample(1000, 1), window = sample(26624, 2), large = sample(300000, 3);
  const Bytes text = bytes_of("line one\nline two\nline one\nline two\n");
  ArchiveBuilder a;
  a.raw(compressed_fields("SMALL.BIN", small, compress(small)), compress(small))
      .raw(compressed_fields("WINDOW.BIN", window, compress(window, 9)), compress(window, 9))
      .raw(compressed_fields("LARGE.BIN", large, compress(large, 1)), compress(large, 1))
      .raw(compressed_fields("TEXT.TXT", text, compress(text), kiv::kTypeText), compress(text));
  SfxRun s(a.finish());
  auto r = s.run({"-x", "-i"});
  EXPECT_EQ(r.out, s.head() + extracting("SMALL.BIN") + uncompressing_ok(1000) + extracting("WINDOW.BIN") +
                       uncompressing_ok(26624) + extracting("LARGE.BIN") + uncompressing_ok(300000) +
                       extracting("TEXT.TXT") + uncompressing_ok(static_cast<long>(text.size())) + count_line(4));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(read_file(s.at("SMALL.BIN")), small);
  EXPECT_EQ(read_file(s.at("WINDOW.BIN")), window);
  EXPECT_EQ(read_file(s.at("LARGE.BIN")), large);
  EXPECT_EQ(read_file(s.at("TEXT.TXT")), text);  // this host's line ends are the stored ones
  EXPECT_EQ(mtime_of(s.at("LARGE.BIN")), time_of_packed(kEntryTime));
}

// Bytes behind the end of the compressed stream (counted in its size) are
// passed over: the next header is found behind them.
TEST(Compressed, SlackAfterTheStream) {
  const Bytes data = sample(5000, 4);
  Bytes stream = compress(data);
  pack::HeaderFields f = compressed_fields("SLACK.BIN", data, stream);
  const Bytes junk = bytes_of("\x60\xEA\x60\xEA and more junk behind the stream");
  stream.insert(stream.end(), junk.begin(), junk.end());
  f.compressed_size = static_cast<uint32_t>(stream.size());
  ArchiveBuilder a;
  a.raw(f, stream).stored("NEXT.TXT", "next");
  SfxRun s(a.finish());
  auto r = s.run({"-x", "-i"});
  EXPECT_EQ(r.out, s.head() + extracting("SLACK.BIN") + uncompressing_ok(5000) + extracting("NEXT.TXT") +
                       unstoring_ok(4) + count_line(2));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(read_file(s.at("SLACK.BIN")), data);

  r = s.run({"-t", "-i"});
  EXPECT_EQ(r.out, s.head() + "Testing SLACK.BIN\n" + size_field(5000) + "OK   \nTesting NEXT.TXT\n" + size_field(4) +
                       "OK   \n" + count_line(2));
  EXPECT_EQ(r.exit_code, 0);
}

// A garbled compressed entry: the right password restores it; a wrong one
// ends either in the table check ("Bad file data", fatal, nothing left
// behind) or in the CRC check (the file stays, counted as an error).
TEST(Compressed, Passwords) {
  const Bytes data = sample(20000, 5);
  Bytes stream = compress(data);
  pack::HeaderFields f = compressed_fields("LOCKED.BIN", data, stream);
  f.flags = kiv::kFlagGarbled;
  f.garble_modifier = 0x77;
  Bytes locked = garbled(stream, "open sesame", 0x77);
  ArchiveBuilder a;
  a.raw(f, locked);
  SfxRun s(a.finish());

  auto r = s.run({"-x", "-i", "-gopen sesame"});
  EXPECT_EQ(r.out, s.head() + extracting("LOCKED.BIN") + uncompressing_ok(20000) + count_line(1));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(read_file(s.at("LOCKED.BIN")), data);
  remove(s.at("LOCKED.BIN").c_str());

  r = s.run({"-x", "-i", "-gOpen Sesame"});
  const std::string start = s.head() + extracting("LOCKED.BIN") + "Uncompressing " + size_field(20000);
  EXPECT_EQ(r.exit_code, 1);
  if (r.out == start + "\nBad file data\n") {
    EXPECT_EQ(s.files(), Files{});
  } else {
    EXPECT_EQ(r.out, start + "Data error!\n" + count_line(1) + errors_line(1));
    EXPECT_EQ(s.files(), Files{"LOCKED.BIN"});
  }
}

}  // namespace
}  // namespace extract_e2e
