// The header reader on well-formed and malformed header blocks: the fields,
// the texts and their limits, the conversions for other systems, extended
// headers, and every way a header ends the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "archive/archive.h"
#include "archive_test_util.h"
#include "support/archive_writer.h"

namespace {

using archive_test::append;
using archive_test::Bytes;
using archive_test::ChildResult;
using archive_test::end_marker;
using archive_test::fatal_text;
using archive_test::fixed_part;
using archive_test::kCantRead;
using archive_test::kReturned;
using archive_test::raw_block;

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class HeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crc32_make_table();
    memset(&entry, 0, sizeof entry);
  }
  void TearDown() override { archive_test::close_stream(); }

  // Opens a stream holding the header block of f, then the given tail.
  void open_header(const pack::HeaderFields& f, const Bytes& tail = Bytes{'D', 'A', 'T', 'A'}) {
    Bytes b = pack::header_block(f);
    append(b, tail);
    archive_test::open_stream(b);
  }

  // The bytes the stream delivers from where it stands.
  static std::string rest_of_stream() {
    std::string s;
    for (int c; (c = getc(archive.stream)) != EOF;) s.push_back(static_cast<char>(c));
    return s;
  }
};

TEST_F(HeaderTest, MainHeaderThenEndMarker) {
  Bytes b;
  testsupport::ArchiveWriter w(b);
  pack::HeaderFields main;
  main.path = "SFX.KIV";
  main.comment = "the comment";
  main.timestamp = 0x1ACF63D6;
  w.main_header(main);
  w.end_marker();
  archive_test::open_stream(b);

  ASSERT_EQ(read_header(1), 1);
  EXPECT_EQ(entry.file_type, kiv::kTypeMainHeader);
  EXPECT_STREQ(entry.path, "SFX.KIV");
  EXPECT_STREQ(entry.comment, "the comment");
  EXPECT_EQ(entry.timestamp, 0x1ACF63D6u);

  // The end marker: 0, basic_size 0, the rest of the record untouched, and
  // nothing read behind its four bytes.
  ASSERT_EQ(read_header(0), 0);
  EXPECT_EQ(entry.basic_size, 0);
  EXPECT_STREQ(entry.path, "SFX.KIV");
  EXPECT_EQ(ftell(archive.stream), static_cast<long>(b.size()));
  EXPECT_EQ(rest_of_stream(), "");
}

TEST_F(HeaderTest, EndMarkerInPlaceOfTheMainHeader) {
  archive_test::open_stream(end_marker());
  EXPECT_EQ(read_header(1), 0);
}

TEST_F(HeaderTest, FixedFieldsAndStreamPosition) {
  pack::HeaderFields f;
  f.archiver_version = 11;
  f.min_version = 2;
  f.host_os = kiv::kHostMsDos;
  f.flags = kiv::kFlagGarbled | 0x80;
  f.method = 0xFF;
  f.file_type = 0xFE;
  f.garble_modifier = 0x5A;
  f.timestamp = 0x89ABCDEF;
  f.compressed_size = 4;
  f.original_size = 0xFEDCBA98;
  f.file_crc = 0x13579BDF;
  f.base_offset = 4;
  f.attributes = 0x8421;
  f.extra_word = 0xBEEF;
  f.path = "DOC\\A.TXT";
  f.comment = "c";
  open_header(f);

  ASSERT_EQ(read_header(0), 1);
  EXPECT_EQ(entry.basic_size, 30 + 10 + 2);
  EXPECT_EQ(entry.first_size, 30);
  EXPECT_EQ(entry.archiver_version, 11);
  EXPECT_EQ(entry.min_version, 2);
  EXPECT_EQ(entry.host_os, 0);
  EXPECT_EQ(entry.flags, 0x81);
  EXPECT_EQ(entry.method, 255);
  EXPECT_EQ(entry.file_type, 254);
  EXPECT_EQ(entry.garble_modifier, 0x5A);
  EXPECT_EQ(entry.timestamp, 0x89ABCDEFu);
  EXPECT_EQ(entry.compressed_size, 4u);
  EXPECT_EQ(entry.original_size, 0xFEDCBA98u);
  EXPECT_EQ(entry.file_crc, 0x13579BDFu);
  EXPECT_EQ(entry.base_offset, 4);
  EXPECT_EQ(entry.attributes, 0x8421);
  EXPECT_EQ(entry.garbled, 1);
  EXPECT_EQ(entry.header_crc, pack::crc32_of(pack::header_block(f).data() + 4, entry.basic_size));
  EXPECT_STREQ(entry.path, "DOC\\A.TXT");
  EXPECT_STREQ(entry.base_name, "A.TXT");
  EXPECT_STREQ(entry.comment, "c");
  EXPECT_EQ(rest_of_stream(), "DATA");  // the stream stands on the entry's data
}

TEST_F(HeaderTest, BasicHeaderOfTheLargestSize) {
  pack::HeaderFields f;
  f.path = std::string(700, 'P');
  f.comment = std::string(kiv::kMaxBasicSize - 30 - 2 - 700, 'C');  // 1,868
  open_header(f);
  ASSERT_EQ(read_header(0), 1);
  EXPECT_EQ(entry.basic_size, kiv::kMaxBasicSize);
  EXPECT_EQ(std::string(entry.path), std::string(511, 'P'));
  EXPECT_EQ(std::string(entry.comment), f.comment);
  EXPECT_EQ(rest_of_stream(), "DATA");
}

TEST_F(HeaderTest, PathLimit) {
  pack::HeaderFields f;
  f.path = std::string(511, 'A');
  f.comment = "after";
  open_header(f);
  ASSERT_EQ(read_header(0), 1);
  EXPECT_EQ(std::string(entry.path), f.path);
  EXPECT_STREQ(entry.comment, "after");
  archive_test::close_stream();

  // Cut to its first 511 characters; the comment is still found behind the
  // whole stored path.
  f.path = std::string(511, 'A') + std::string(89, 'B');
  open_header(f);
  ASSERT_EQ(read_header(0), 1);
  EXPECT_EQ(std::string(entry.path), std::string(511, 'A'));
  EXPECT_STREQ(entry.comment, "after");
}

TEST_F(HeaderTest, CommentLimit) {
  pack::HeaderFields f;
  f.path = "A";
  f.comment = std::string(2047, 'c');
  open_header(f);
  ASSERT_EQ(read_header(0), 1);
  EXPECT_EQ(std::string(entry.comment), f.comment);
  archive_test::close_stream();

  f.comment = std::string(2047, 'c') + std::string(300, 'd');
  open_header(f);
  ASSERT_EQ(read_header(0), 1);
  EXPECT_EQ(std::string(entry.comment), std::string(2047, 'c'));
  EXPECT_EQ(rest_of_stream(), "DATA");
}

TEST_F(HeaderTest, OtherSystemsAndTheSlashFlag) {
  struct Case {
    uint8_t host_os;
    uint8_t flags;
    std::string path, comment;
    std::string want_path, want_comment;
  };
  const Case cases[] = {
      // 0xAF loses bit 7 and becomes '/', which the flag then converts.
      {2, 0x10,
       "A\xAF"
       "B/C",
       "\xC1/\xFF", "A\\B\\C", "A/\x7F"},
      {2, 0x00,
       "A\xAF"
       "B/C",
       "\xC1/", "A/B/C", "A/"},
      // From MS-DOS nothing loses bit 7; the flag converts only real slashes.
      {0, 0x10,
       "A\xAF"
       "B/C",
       "\xC1/",
       "A\xAF"
       "B\\C",
       "\xC1/"},
      {0, 0x00, "X/Y/Z", "", "X/Y/Z", ""},
      {0, 0x10, "X/Y/Z", "", "X\\Y\\Z", ""},
      {5, 0x00, "\xE1\xE2", "\x80", "ab", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_path);
    pack::HeaderFields f;
    f.host_os = c.host_os;
    f.flags = c.flags;
    f.path = c.path;
    f.comment = c.comment;
    open_header(f);
    ASSERT_EQ(read_header(0), 1);
    EXPECT_EQ(std::string(entry.path), c.want_path);
    // A byte 0x80 loses bit 7 and so ends the comment early.
    EXPECT_EQ(std::string(entry.comment), c.want_comment);
    archive_test::close_stream();
  }
}

TEST_F(HeaderTest, BaseName) {
  struct Case {
    uint16_t base_offset;
    const char* want;
  };
  const Case cases[] = {{0, "DOC\\SUB\\A.TXT"}, {4, "SUB\\A.TXT"}, {8, "A.TXT"}, {13, ""}, {14, ""}, {65535, ""}};
  for (const Case& c : cases) {
    pack::HeaderFields f;
    f.path = "DOC\\SUB\\A.TXT";
    f.base_offset = c.base_offset;
    open_header(f);
    ASSERT_EQ(read_header(0), 1);
    EXPECT_STREQ(entry.base_name, c.want) << c.base_offset;
    // Beyond the path it names the terminator, never a byte outside the path.
    EXPECT_GE(entry.base_name, entry.path);
    EXPECT_LE(entry.base_name, entry.path + strlen(entry.path));
    archive_test::close_stream();
  }
}

TEST_F(HeaderTest, ExtendedHeadersArePassedOverUnchecked) {
  pack::HeaderFields f;
  f.path = "A";
  f.extended = {Bytes(1, 1), Bytes(65535, 0xEE), Bytes(3, 3)};
  Bytes b = pack::header_block(f);
  // Spoil the content of one and the CRC of another: nobody checks them.
  const size_t first_ext = 4 + static_cast<size_t>(b[2] | b[3] << 8) + 4;
  ASSERT_EQ(b[first_ext], 1);
  b[first_ext + 2] ^= 0xFF;  // content of the 1-byte header
  ASSERT_EQ(b[first_ext + 7] | b[first_ext + 8] << 8, 65535);
  b[first_ext + 9 + 65535] ^= 0x01;  // CRC of the 65,535-byte one
  append(b, to_bytes("DATA"));
  archive_test::open_stream(b);
  ASSERT_EQ(read_header(0), 1);
  EXPECT_STREQ(entry.path, "A");
  EXPECT_EQ(rest_of_stream(), "DATA");
}

// Our Unix item is read and checked; other items, items too short to carry
// a tag, and every item of the main header are passed over as before. In
// every case the stream ends up on the entry's data.
TEST_F(HeaderTest, UnixItemIsReadAndChecked) {
  const Bytes sound = pack::unix_item(0x01, 04755, -2, 999999999, "../lib/x");
  Bytes short_item = sound;
  short_item.resize(20);
  Bytes long_target = sound;
  long_target[19] = 9;  // one more byte of target than the item holds
  Bytes with_more = sound;
  append(with_more, to_bytes("later fields"));
  Bytes big = pack::unix_item(0, 0644, 1, 0, std::string(kiv::kMaxLinkTarget + kiv::kUnixSizesLength + 1, 'x'));
  big[19] = 0;
  big[20] = 0;  // no target claimed, but more than the buffer holds
  struct Case {
    const char* name;
    std::vector<Bytes> items;
    int spoil_crc;  // index of the item whose CRC is spoilt, or -1
    int is_main;
    uint8_t want;  // unix_item
  };
  const Case cases[] = {
      {"sound", {sound}, -1, 0, 1},
      {"others around it",
       {Bytes(1, 1), to_bytes("VUn"), to_bytes("VUNX....................."), sound, Bytes(3, 3)},
       -1,
       0,
       1},
      {"later fields are ignored", {with_more}, -1, 0, 1},
      {"a second one is passed over", {sound, pack::unix_item(0, 0600, 7, 0)}, -1, 0, 1},
      {"CRC", {sound}, 0, 0, 2},
      {"a damaged second one is passed over too", {sound, pack::unix_item(0, 0600, 7, 0)}, 1, 0, 1},
      {"too short", {short_item}, -1, 0, 2},
      {"target beyond the item", {long_target}, -1, 0, 2},
      {"larger than the buffer", {big}, -1, 0, 2},
      {"unknown tag with a bad CRC", {to_bytes("ZZnx, some other writer")}, 0, 0, 0},
      {"main header", {sound}, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pack::HeaderFields f;
    f.path = "A";
    f.extended = c.items;
    Bytes b = pack::header_block(f);
    if (c.spoil_crc >= 0) {
      size_t at = 4 + static_cast<size_t>(b[2] | b[3] << 8) + 4;
      for (int i = 0; i < c.spoil_crc; i++) at += 2 + c.items[static_cast<size_t>(i)].size() + 4;
      b[at + 2 + c.items[static_cast<size_t>(c.spoil_crc)].size()] ^= 0x01;
    }
    append(b, to_bytes("DATA"));
    archive_test::open_stream(b);
    memset(&entry, 0xA5, sizeof entry);
    ASSERT_EQ(read_header(c.is_main), 1);
    EXPECT_EQ(entry.unix_item, c.want);
    EXPECT_EQ(rest_of_stream(), "DATA");
    if (c.want == 1) {
      const UnixItem item = entry.item;  // packed: read by value
      EXPECT_EQ(item.flags, 0x01);
      EXPECT_EQ(item.mode, 04755);
      EXPECT_EQ(item.seconds, -2);
      EXPECT_EQ(item.nanos, 999999999u);
      EXPECT_STREQ(entry.item.target, "../lib/x");
      EXPECT_TRUE(entry_is_link());
    } else {
      EXPECT_FALSE(entry_is_link());
    }
    archive_test::close_stream();
  }
}

// An item with the sizes flag gives the entry its 64-bit sizes when it
// holds them and the basic header's fields agree as far as they can (each
// size, or 0xFFFFFFFF for one beyond them); anything else is a damaged
// item, and the entry keeps the fields' sizes. An item without the flag
// leaves the sizes to the fields, whatever bytes follow its target.
TEST_F(HeaderTest, SizesItemGivesSixtyFourBitSizes) {
  constexpr uint64_t k5G = 5ull << 30, kMax = 0xFFFFFFFFull;
  struct Case {
    const char* name;
    uint8_t flags;
    uint64_t item_sizes[2];  // compressed, original
    uint32_t fields[2];
    int cut;  // bytes taken off the item's end
    uint8_t want_item;
    uint64_t want_sizes[2];
  };
  const Case cases[] = {
      {"beyond 32 bits", kiv::kUnixFlagSizes, {k5G + 3, k5G}, {0xFFFFFFFFu, 0xFFFFFFFFu}, 0, 1, {k5G + 3, k5G}},
      {"beyond 32 bits, compressed within", kiv::kUnixFlagSizes, {4096, k5G}, {4096, 0xFFFFFFFFu}, 0, 1, {4096, k5G}},
      {"exactly 2^32 - 1", kiv::kUnixFlagSizes, {kMax, kMax}, {0xFFFFFFFFu, 0xFFFFFFFFu}, 0, 1, {kMax, kMax}},
      {"2 GiB",
       kiv::kUnixFlagSizes,
       {1ull << 31, 1ull << 31},
       {0x80000000u, 0x80000000u},
       0,
       1,
       {1ull << 31, 1ull << 31}},
      {"fields disagree",
       kiv::kUnixFlagSizes,
       {k5G, k5G},
       {0xFFFFFFFFu, 0x40000000u},
       0,
       2,
       {0xFFFFFFFFu, 0x40000000u}},
      {"fields hold less than they could",
       kiv::kUnixFlagSizes,
       {1ull << 31, 1ull << 31},
       {0xFFFFFFFFu, 0x80000000u},
       0,
       2,
       {0xFFFFFFFFu, 0x80000000u}},
      {"2^63", kiv::kUnixFlagSizes, {1ull << 63, 1}, {0xFFFFFFFFu, 1}, 0, 2, {0xFFFFFFFFu, 1}},
      {"cut short", kiv::kUnixFlagSizes, {k5G, k5G}, {0xFFFFFFFFu, 0xFFFFFFFFu}, 1, 2, {kMax, kMax}},
      {"no flag: the fields", 0, {k5G, k5G}, {0x80000000u, 7}, 0, 1, {0x80000000u, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pack::HeaderFields f;
    f.path = "BIG";
    f.extended = {pack::unix_item(c.flags | kiv::kUnixFlagSizes, 0644, 1, 0)};
    pack::set_sizes(f, c.item_sizes[0], c.item_sizes[1]);
    f.extended[0][kiv::kUnixOffFlags] = c.flags;
    f.extended[0].resize(f.extended[0].size() - static_cast<size_t>(c.cut));
    f.compressed_size = c.fields[0];
    f.original_size = c.fields[1];
    Bytes b = pack::header_block(f);
    append(b, to_bytes("DATA"));
    archive_test::open_stream(b);
    memset(&entry, 0xA5, sizeof entry);
    ASSERT_EQ(read_header(0), 1);
    EXPECT_EQ(entry.unix_item, c.want_item);
    EXPECT_EQ(entry.compressed_size, c.want_sizes[0]);
    EXPECT_EQ(entry.original_size, c.want_sizes[1]);
    EXPECT_EQ(entry.wide_sizes, c.want_item == 1 && c.flags != 0);
    EXPECT_EQ(rest_of_stream(), "DATA");
    archive_test::close_stream();
  }
}

TEST_F(HeaderTest, SkipEntryDataLandsOnTheNextHeader) {
  Bytes b;
  testsupport::ArchiveWriter w(b);
  pack::HeaderFields f;
  f.path = "ONE";
  w.add_stored(f, Bytes(10000, 'x'));
  f.path = "TWO";
  f.extended = {Bytes(100, 1)};
  w.add_stored(f, Bytes(5, 'y'));
  w.end_marker();
  archive_test::open_stream(b);
  ASSERT_EQ(read_header(0), 1);
  EXPECT_STREQ(entry.path, "ONE");
  skip_entry_data();
  ASSERT_EQ(read_header(0), 1);
  EXPECT_STREQ(entry.path, "TWO");
  skip_entry_data();
  EXPECT_EQ(read_header(0), 0);
}

// The texts end where the basic header ends, whatever an earlier, longer
// header left in the buffer behind it.
TEST_F(HeaderTest, TextsWithoutTerminatorEndAtTheBlockEnd) {
  pack::HeaderFields longer;
  longer.path = "ABCDEFGHIJ";
  longer.comment = "OLD COMMENT";
  Bytes b = pack::header_block(longer);

  Bytes path_only = fixed_part();
  append(path_only, to_bytes("ABC"));  // no terminator
  append(b, raw_block(path_only));

  Bytes open_comment = fixed_part();
  append(open_comment, to_bytes("XY"));
  open_comment.push_back(0);
  append(open_comment, to_bytes("CO"));  // no terminator
  append(b, raw_block(open_comment));

  Bytes nothing = fixed_part();  // first_size equals basic_size: no texts at all
  append(b, raw_block(nothing));

  Bytes later_path = fixed_part(31);  // the path starts one byte later
  append(later_path, to_bytes("ZPATH"));
  later_path.push_back(0);
  append(b, raw_block(later_path));

  archive_test::open_stream(b);
  ASSERT_EQ(read_header(0), 1);
  ASSERT_EQ(read_header(0), 1);
  EXPECT_STREQ(entry.path, "ABC");
  EXPECT_STREQ(entry.comment, "");
  ASSERT_EQ(read_header(0), 1);
  EXPECT_STREQ(entry.path, "XY");
  EXPECT_STREQ(entry.comment, "CO");
  ASSERT_EQ(read_header(0), 1);
  EXPECT_STREQ(entry.path, "");
  EXPECT_STREQ(entry.comment, "");
  ASSERT_EQ(read_header(0), 1);
  EXPECT_EQ(entry.first_size, 31);
  EXPECT_STREQ(entry.path, "PATH");
  EXPECT_STREQ(entry.comment, "");
}

struct FatalCase {
  const char* name;
  Bytes bytes;
  std::string message;
};

Bytes block_with_first_size(uint8_t first_size, size_t basic_size) {
  Bytes basic(basic_size, 'x');
  basic[kiv::kOffFirstSize] = first_size;
  basic.back() = 0;
  return raw_block(basic);
}

TEST(HeaderFatal, EachEndsTheRunWithItsMessage) {
  crc32_make_table();
  pack::HeaderFields f;
  f.path = "A.TXT";
  f.extended = {Bytes(8, 8)};
  const Bytes good = pack::header_block(f);
  const size_t basic_end = 4 + (good[2] | good[3] << 8);

  Bytes flipped = good;
  flipped[4 + 31] ^= 0x04;  // one bit of the path
  Bytes bad_crc = good;
  bad_crc[basic_end] ^= 0x80;

  const FatalCase cases[] = {
      {"wrong id", Bytes{0x61, 0xEA, 0x00, 0x00}, "Bad archive header"},
      {"end marker with wrong id", Bytes{0x60, 0xEB, 0x00, 0x00}, "Bad archive header"},
      // Refused before its block is read: the file ends right behind the size.
      {"basic_size 2601", Bytes{0x60, 0xEA, 0x29, 0x0A}, "Bad archive header"},
      {"basic_size 65535", Bytes{0x60, 0xEA, 0xFF, 0xFF}, "Bad archive header"},
      {"one bit of the basic header", flipped, "Header data error"},
      {"one bit of the stored CRC", bad_crc, "Header data error"},
      {"first_size 27", block_with_first_size(27, 40), "Bad archive header"},
      {"first_size 0", block_with_first_size(0, 40), "Bad archive header"},
      {"basic header shorter than its fixed part", block_with_first_size(30, 20), "Bad archive header"},
      {"first_size beyond basic_size", block_with_first_size(50, 40), "Bad archive header"},
      {"empty file", Bytes{}, kCantRead},
      {"file ends inside the id", Bytes{0x60}, kCantRead},
      {"file ends inside basic_size", Bytes{0x60, 0xEA, 0x10}, kCantRead},
      {"file ends inside the basic header", Bytes(good.begin(), good.begin() + 20), kCantRead},
      {"file ends inside the CRC", Bytes(good.begin(), good.begin() + static_cast<long>(basic_end) + 2), kCantRead},
      {"file ends before the extended headers", Bytes(good.begin(), good.begin() + static_cast<long>(basic_end) + 4),
       kCantRead},
      {"file ends inside an extended header", Bytes(good.begin(), good.end() - 5), kCantRead},
      {"file ends before the last size", Bytes(good.begin(), good.end() - 1), kCantRead},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = archive_test::run_in_child([&] {
      archive_test::open_stream(c.bytes);
      read_header(0);
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, fatal_text(c.message));
  }

  // The good block itself reads, so each case above fails for its own reason.
  ChildResult ok = archive_test::run_in_child([&] {
    archive_test::open_stream(good);
    printf("%d %s\n", read_header(0), entry.path);
  });
  EXPECT_EQ(ok.exit_code, kReturned);
  EXPECT_EQ(ok.out, "1 A.TXT\n");
}

TEST(HeaderFatal, SkipBeyondTheFileShowsAtTheNextHeader) {
  crc32_make_table();
  Bytes b;
  testsupport::ArchiveWriter w(b);
  pack::HeaderFields f;
  f.path = "A";
  f.compressed_size = 1000000;  // claims far more data than the file has
  w.local_header(f);
  w.end_marker();
  ChildResult r = archive_test::run_in_child([&] {
    archive_test::open_stream(b);
    read_header(0);
    skip_entry_data();
    read_header(0);
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, fatal_text(kCantRead));
}

}  // namespace

// Damaged archives from strangers: random bytes changed, cut or inserted in
// a valid archive. Each walk either reaches the end marker with every text
// inside its bounds, or ends the run with one of the reader's messages;
// nothing else (a crash, a sanitizer report) may happen.
TEST(HeaderRobustness, DamagedArchivesEndCleanly) {
  crc32_make_table();
  Bytes good;
  testsupport::ArchiveWriter w(good);
  pack::HeaderFields main;
  main.path = "SFX.KIV";
  main.comment = "comment";
  main.extended = {Bytes(5, 5)};
  w.main_header(main);
  for (int i = 0; i < 4; i++) {
    pack::HeaderFields f;
    f.path = "DIR\\FILE" + std::to_string(i) + ".TXT";
    f.base_offset = 4;
    f.host_os = static_cast<uint8_t>(i);
    f.flags = static_cast<uint8_t>(i % 2 ? 0x10 : 0);
    w.add_stored(f, Bytes(static_cast<size_t>(50 * i), 'x'));
  }
  w.end_marker();

  std::mt19937 gen(12345);
  int reached_end = 0;
  for (int round = 0; round < 600; round++) {
    Bytes b = good;
    int changes = 1 + static_cast<int>(gen() % 4);
    for (int c = 0; c < changes; c++) {
      size_t at = gen() % b.size();
      switch (gen() % 4) {
        case 0: b[at] = static_cast<uint8_t>(gen()); break;
        case 1: b.resize(at); break;
        case 2: b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(gen())); break;
        default: b[at] ^= static_cast<uint8_t>(1u << (gen() % 8)); break;
      }
      if (b.empty()) b.push_back(0x60);
    }
    ChildResult r = archive_test::run_in_child([&] {
      archive_test::open_stream(b);
      int is_main = 1;
      while (read_header(is_main)) {
        if (strlen(entry.path) > kiv::kMaxPath || strlen(entry.comment) > kiv::kMaxComment ||
            entry.base_name < entry.path || entry.base_name > entry.path + strlen(entry.path)) {
          printf("text out of bounds\n");
          return;
        }
        if (!is_main) skip_entry_data();
        is_main = 0;
      }
    });
    if (r.exit_code == kReturned) {
      EXPECT_EQ(r.out, "") << "round " << round;
      reached_end++;
    } else {
      EXPECT_EQ(r.exit_code, 1) << "round " << round;
      EXPECT_TRUE(r.out == fatal_text("Bad archive header") || r.out == fatal_text("Header data error") ||
                  r.out == fatal_text(kCantRead))
          << "round " << round << ": " << r.out;
    }
  }
  EXPECT_GT(reached_end, 0);  // some damage lies where nobody looks (data, extended headers)
}
