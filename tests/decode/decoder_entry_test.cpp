// One entry's data through process_entry_data: the stored copy, directory
// entries, the sink's text conversion, write failures, and the limits of
// the code tables that a damaged stream breaks.
#include <string>
#include <vector>

#include "archive/archive.h"
#include "decode/decode.h"
#include "decoder_support.h"
#include "run/run.h"

namespace {

using decoder_test::Bits;
using decoder_test::Bytes;
using decoder_test::crc_of;
using decoder_test::Entry;
using decoder_test::Header;
using decoder_test::Outcome;
using decoder_test::put_header;
using decoder_test::put_small_lengths;
using decoder_test::run_entry;

std::string size_field(uint32_t size) {
  char buf[32];
  snprintf(buf, sizeof buf, "%10ld bytes, ", static_cast<long>(size));
  return buf;
}

std::string progress(int percent) {
  char buf[16];
  snprintf(buf, sizeof buf, "%4d%%\b\b\b\b\b", percent);
  return buf;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Entry stored(const Bytes& plain) {
  Entry e;
  e.method = 0;
  e.data = plain;
  e.compressed_size = static_cast<uint32_t>(plain.size());
  e.original_size = static_cast<uint32_t>(plain.size());
  e.file_crc = crc_of(plain);
  e.write_output = true;
  e.prefix = 3;
  return e;
}

TEST(DecoderEntry, StoredGarbledEntryInTwoChunksKeepsOneCursorCycle) {
  // 30,000 bytes: chunks of 26,624 and 3,376, progress after each. With a
  // password of 5, 26,624 is not a whole number of cycles, so a cursor
  // that restarted with the second chunk would spoil it.
  Bytes plain(30000);
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i * 31 + i / 300);
  Entry e = stored(plain);
  e.garbled = true;
  e.password = "k3Y!q";
  e.garble_modifier = 0x9C;
  for (size_t i = 0; i < e.data.size(); i++) {
    e.data[i] ^= static_cast<uint8_t>(e.garble_modifier + e.password[i % 5]);
  }
  e.data.push_back(0x60);  // the next header
  e.progress = true;
  Outcome o = run_entry(e);
  EXPECT_EQ(o.printed, size_field(30000) + progress(0) + progress(88) + progress(100) + "OK   \n");
  EXPECT_TRUE(o.written == plain);
  EXPECT_EQ(o.position, 3 + 30000);
  EXPECT_EQ(o.compressed_left, 0u);
  EXPECT_EQ(o.cursor, 30000u % 5);
}

TEST(DecoderEntry, StoredEdges) {
  // Nothing to copy: one progress display, no read, the CRC of nothing.
  Entry empty = stored({});
  empty.progress = true;
  Outcome o = run_entry(empty);
  EXPECT_EQ(o.printed, size_field(0) + progress(0) + "OK   \n");
  EXPECT_TRUE(o.written.empty());

  // The file ends inside the data.
  Entry cut = stored(Bytes(1000, 7));
  cut.data.resize(600);
  o = run_entry(cut);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.printed, size_field(1000) + "\nCan't read file!  Damaged file?\n");

  // The copy takes its length from compressed_size alone.
  Entry longer = stored(bytes_of("abcdef"));
  longer.original_size = 2;
  o = run_entry(longer);
  EXPECT_EQ(o.printed, size_field(2) + "OK   \n");
  EXPECT_TRUE(o.written == bytes_of("abcdef"));
}

TEST(DecoderEntry, DirectoryReadsNoDataButIsPassed) {
  Entry d;
  d.file_type = kiv::kTypeDirectory;
  d.method = 1;
  d.data = Bytes(8, 0xEE);
  d.compressed_size = 8;
  d.original_size = 77;
  d.file_crc = 0;
  d.prefix = 10;
  decoder_test::context().password_cursor = 2;
  Outcome o = run_entry(d);
  EXPECT_EQ(o.printed, size_field(77) + "OK   \n");
  EXPECT_EQ(o.position, 10 + 8);
  EXPECT_EQ(o.compressed_left, 8u);
  EXPECT_EQ(o.cursor, 2u);  // only entries with data reset it
  d.file_crc = 1;
  o = run_entry(d);
  EXPECT_EQ(o.printed, size_field(77) + "Data error!\n");
  EXPECT_EQ(o.errors, 1);
}

TEST(DecoderEntry, EveryNonZeroMethodGoesToTheDecoder) {
  for (int method : {1, 2, 255}) {
    Entry e;
    e.method = method;
    e.data = Bytes(9, 0);  // the all-zero stream: ten zero bytes
    e.compressed_size = 9;
    e.original_size = 10;
    e.file_crc = crc_of(Bytes(10, 0));
    e.write_output = true;
    Outcome o = run_entry(e);
    EXPECT_EQ(o.printed, size_field(10) + "OK   \n") << method;
    EXPECT_TRUE(o.written == Bytes(10, 0)) << method;
  }
}

// A text entry is written with this host's line ends: on a POSIX host a
// line feed stays alone, as stored (a shell script packed as text still
// runs). Type 1 from another system loses bit 7.
TEST(DecoderEntry, TextEntriesKeepTheirLineEndsAndLoseBit7FromOtherSystems) {
  struct Case {
    int file_type;
    uint8_t host_os;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {1, kiv::kHostMsDos, "a\nb\r\n\x8a\x0d", "a\nb\r\n\x8a\x0d"},
      {1, kiv::kHostUnix, "\x8a\xc1\n\x7f\xff", "\nA\n\x7f\x7f"},
      {0, kiv::kHostUnix, "\x8a\xc1\n", "\x8a\xc1\n"},
      // Another odd type: only type 1 has bit 7 cleared.
      {5, kiv::kHostUnix, "\x8a\n", "\x8a\n"},
      {1, kiv::kHostMsDos, "#!/bin/sh\necho ok\n", "#!/bin/sh\necho ok\n"},
      {1, kiv::kHostUnix, std::string(10000, '\n'), std::string(10000, '\n')},
  };
  for (const Case& c : cases) {
    Entry e = stored(bytes_of(c.in));
    e.file_type = c.file_type;
    e.host_os = c.host_os;
    Outcome o = run_entry(e);
    EXPECT_EQ(o.printed, size_field(e.original_size) + "OK   \n");  // CRC of the bytes as produced
    EXPECT_EQ(std::string(o.written.begin(), o.written.end()), c.out)
        << "type " << c.file_type << " host " << int(c.host_os);
  }
}

TEST(DecoderEntry, WriteFailureEndsTheRunBeforeAnyVerdict) {
  // Binary output fails at the block write; text output in its buffer
  // fails only when flushed, which happens before the verdict is printed.
  for (int file_type : {0, 1}) {
    Entry e = stored(Bytes(30000, 'x'));
    e.file_type = file_type;
    e.output_capacity = 20000;
    Outcome o = run_entry(e);
    EXPECT_EQ(o.exit_code, 1) << file_type;
    EXPECT_EQ(o.printed, size_field(30000) + "\nCan't write file!  Disk full?\n") << file_type;
  }
  Entry small = stored(Bytes(3000, 'x'));
  small.file_type = 1;
  small.output_capacity = 2000;
  Outcome o = run_entry(small);
  EXPECT_EQ(o.printed, size_field(3000) + "\nCan't write file!  Disk full?\n");
}

// The table-error limits. Each stream starts with a block size; the fixed
// code-length code of put_header is used where a main list is sent.
Bits block(unsigned size = 1) {
  Bits w;
  w.put(size, 16);
  return w;
}

void cl_code(Bits& w) {
  std::vector<unsigned> l(19, 4);
  l[15] = l[16] = l[17] = l[18] = 6;
  put_small_lengths(w, l, true);
}

TEST(DecoderEntry, EveryLimitOfTheCodeListsIsATableError) {
  std::vector<std::pair<std::string, Bits>> streams;
  {
    Bits w = block();
    w.put(20, 5);  // 20 code-length lengths of 19
    streams.push_back({"code-length count above 19", w});
  }
  {
    Bits w = block();
    cl_code(w);
    w.put(511, 9);
    streams.push_back({"main count above 510", w});
  }
  {
    Bits w = block();
    cl_code(w);
    w.put(510, 9);
    w.put(0b0010, 4);  // code-length symbol 2: 20 + 491 zero lengths
    w.put(491, 9);
    streams.push_back({"zero run past the 510th main length", w});
  }
  {
    Bits w = block();
    w.put(1, 5);
    w.length(17);  // 111, ten ones and a 0
    streams.push_back({"code length 17", w});
  }
  {
    Bits w = block();
    w.put(0, 5);
    w.put(19, 5);
    streams.push_back({"single code-length symbol 19", w});
  }
  {
    Bits w = block();
    cl_code(w);
    w.put(0, 9);
    w.put(510, 9);
    streams.push_back({"single main symbol 510", w});
  }
  // A main code of two 1-bit symbols (the code-length code in its single
  // form gives every length 1), then the distance code under test.
  auto with_distance = [&](const std::string& what, auto put_distance_code) {
    Bits w = block();
    w.put(0, 5);
    w.put(3, 5);
    w.put(2, 9);
    put_distance_code(w);
    streams.push_back({what, w});
  };
  with_distance("distance count above 17", [](Bits& v) { v.put(18, 5); });
  with_distance("single distance symbol 17", [](Bits& v) {
    v.put(0, 5);
    v.put(17, 5);
  });
  with_distance("distance length 17", [](Bits& v) {
    v.put(1, 5);
    v.length(17);
  });
  with_distance("incomplete distance code", [](Bits& v) { put_small_lengths(v, {1}, false); });
  with_distance("over-full distance code past the table", [](Bits& v) { put_small_lengths(v, {1, 1, 1, 1}, false); });
  {
    // Main lengths 1,1 / 2,2,2 / 3..12 / 13,13 sum to 2, 0 in 16 bits, and
    // the short codes wrap over the last table entry, where the 13-bit
    // codes must put their tree.
    Bits w;
    Header h;
    h.main.assign(510, 0);
    h.main[1] = h.main[2] = 1;
    h.main[3] = h.main[4] = h.main[5] = 2;
    for (unsigned s = 6; s <= 15; s++) h.main[s] = s - 3;
    h.main[16] = h.main[17] = 13;
    h.distance_single = 0;
    put_header(w, 1, h);
    streams.push_back({"tree step through a slot holding a symbol", w});
  }
  for (auto& [what, w] : streams) {
    SCOPED_TRACE(what);
    w.put(0, 32);
    Entry e;
    e.data = w.bytes();
    e.compressed_size = static_cast<uint32_t>(e.data.size());
    e.original_size = 1;
    Outcome o = run_entry(e);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.printed, size_field(1) + "\nBad file data\n");
    EXPECT_FALSE(o.slept);
  }
}

TEST(DecoderEntry, TreeWalkThatWouldCycleIsATableError) {
  // What earlier blocks may leave: a main table whose every entry names an
  // inner node that links to itself. A block whose main list has zero
  // lengths only keeps that table; decoding its first symbol would walk
  // the links without end.
  CodeTables& tables = decoder_test::context().tables;
  for (auto& v : tables.main_table) v = 600;
  tables.tree_left[600] = 600;
  tables.tree_right[600] = 600;
  Bits w = block();
  cl_code(w);
  w.put(1, 9);
  w.put(0b0000, 4);  // one zero length
  w.put(0, 5);
  w.put(0, 5);
  w.put(0, 32);
  Entry e;
  e.data = w.bytes();
  e.compressed_size = static_cast<uint32_t>(e.data.size());
  e.original_size = 1;
  Outcome o = run_entry(e);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.printed, size_field(1) + "\nBad file data\n");
}

}  // namespace
