// The listing's fields on values an archive rarely holds: attribute texts,
// host names, sizes of 2^31 and more, totals that wrap, and the name and
// type columns. Whole listings of real archives are in the end-to-end tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archive/archive.h"
#include "list/list.h"
#include "run/run.h"
#include "support/child.h"

using testsupport::in_child;

namespace {

// Clears the whole entry first, so call this before setting other fields, or they are lost.
// base_name points into the entry's own path, so base_offset must lie within it: 4 in
// "DIR\\ABCDEFGH.TXT" gives "ABCDEFGH.TXT".
void set_entry(const char* path, uint16_t base_offset) {
  entry = EntryHeader{};
  strcpy(entry.path, path);
  entry.base_offset = base_offset;
  entry.base_name = entry.path + base_offset;
  // The upper half, 0x1ACF, holds year 13 from 1980, month 6 and day 15; the lower half, 0x63D6,
  // holds hour 12, minute 30 and 22 two-second steps.
  entry.timestamp = 0x1ACF63D6;  // 1993-06-15 12:30:44
}

// Lists the current entry as the second one, so no column header.
std::string line_of() {
  return in_child("",
                  [] {
                    counters.files_done = 1;
                    list_entry();
                  })
      .out;
}

}  // namespace

TEST(FormatAttributes, FourLettersFromFourBits) {
  struct Case {
    uint16_t attributes;
    const char* text;
  };
  const Case cases[] = {
      {0x00, "---W"}, {0x01, "---R"}, {0x02, "--HW"}, {0x04, "-S-W"},   {0x20, "A--W"},
      {0x21, "A--R"}, {0x27, "ASHR"}, {0x18, "---W"}, {0xFFD8, "---W"}, {0xFFFF, "ASHR"},
  };
  for (const Case& c : cases) {
    char buffer[5] = "xxxx";
    format_attributes(buffer, c.attributes);
    EXPECT_STREQ(buffer, c.text) << c.attributes;
  }
}

TEST(HostOsName, FiveNamesThenEmpty) {
  const char* names[] = {"MS-DOS", "PRIMOS", "UNIX", "AMIGA", "MAC-OS", "", ""};
  // Paired by index with the names above; 5 is the first code past the last name.
  const unsigned codes[] = {0, 1, 2, 3, 4, 5, 255};
  for (int i = 0; i < 7; i++) EXPECT_STREQ(host_os_name(codes[i]), names[i]) << codes[i];
}

TEST(ListEntry, ShortLineFields) {
  options = Options{};
  struct Case {
    const char* path;
    uint16_t base_offset;
    uint8_t host_os;
    int file_type;
    int method;
    int garbled;
    uint32_t original, compressed;
    std::string line;
  };
  // The ratio is compressed over original, 532 / 1000 = 0.532, and 0.000 when the original size is
  // 0. A plus follows the type letter when base_offset is not 0, and G follows the method when the
  // entry is garbled. In the last case the ratio is taken from the signed values, -1 /
  // -2147483648, which rounds to 0.000.
  const Case cases[] = {
      {"A.TXT", 0, 0, 1, 1, 0, 1000, 532,
       "A.TXT              1000        532 0.532 93-06-15 12:30:44 0000ABCD ---W T 1 \n"},
      // Exactly 12 characters stay on the line; 13 get a line of their own.
      {"DIR\\ABCDEFGH.TXT", 4, 0, 0, 0, 0, 0, 0,
       "ABCDEFGH.TXT          0          0 0.000 93-06-15 12:30:44 0000ABCD ---W B+0 \n"},
      {"ABCDEFGHI.TXT", 0, 0, 0, 255, 1, 10, 20,
       "ABCDEFGHI.TXT\n                     10         20 2.000 93-06-15 12:30:44 0000ABCD ---W B 255G\n"},
      // Another system: no attributes; the main header's type and others are D.
      {"u", 0, 2, 2, 1, 0, 1, 1, "u                     1          1 1.000 93-06-15 12:30:44 0000ABCD      D 1 \n"},
      {"v", 0, 9, 7, 1, 0, 1, 1, "v                     1          1 1.000 93-06-15 12:30:44 0000ABCD      D 1 \n"},
      // Sizes of 2^31 and more print as negative numbers.
      {"big", 0, 0, 3, 1, 0, 0x80000000u, 0xFFFFFFFFu,
       "big          -2147483648         -1 0.000 93-06-15 12:30:44 0000ABCD ---W D 1 \n"},
  };
  for (const Case& c : cases) {
    set_entry(c.path, c.base_offset);
    entry.host_os = c.host_os;
    entry.file_type = c.file_type;
    entry.method = c.method;
    entry.garbled = c.garbled;
    entry.original_size = c.original;
    entry.compressed_size = c.compressed;
    entry.file_crc = 0xABCD;
    EXPECT_EQ(line_of(), c.line) << c.path;
  }
}

TEST(ListEntry, VerboseBlockWithFilteredOrAnsiComment) {
  options = Options{};
  options.verbose = 1;
  set_entry("SUB\\A-LONGER-NAME.TXT", 4);
  entry.archiver_version = 200;
  // A system other than 0 leaves the attribute column blank, even with 0x21 set below.
  entry.host_os = 6;
  entry.file_type = 1;
  entry.method = 1;
  entry.original_size = 3;
  entry.compressed_size = 2;
  entry.file_crc = 0xDEADBEEF;
  entry.attributes = 0x21;
  strcpy(entry.comment, "\x1b[1mbold\x1b[0m");
  const std::string figures = "         3          2 0.667 93-06-15 12:30:44 DEADBEEF      T+1 \n";
  EXPECT_EQ(line_of(), "SUB\\A-LONGER-NAME.TXT\n?[1mbold?[0m200           " + figures);
  // Only this switch changes between the two listings: without it each escape byte comes out as a
  // question mark, with it the comment passes unchanged.
  options.sw_ansi = 1;
  EXPECT_EQ(line_of(), "SUB\\A-LONGER-NAME.TXT\n\x1b[1mbold\x1b[0m200           " + figures);
}

TEST(ListTotals, HeaderOnceAndTotalsThatWrap) {
  options = Options{};
  // All three entries and the totals run in one child, because the sums build up in its globals.
  // files_done starts at 0 for the first entry, which brings the column header, and the increment
  // keeps it from the next two.
  auto r = in_child("", [] {
    list_totals = ListTotals{};
    set_entry("X", 0);
    entry.original_size = 0xC0000000u;
    entry.compressed_size = 0x40000000u;
    for (int i = 0; i < 3; i++) {
      list_entry();
      counters.files_done++;
    }
    print_list_totals();
  });
  // As signed numbers the sizes give a quotient of -1. The expected 64.537 is 65536 - 999
  // thousandths, a negative ratio wrapped to 16 bits.
  const std::string line = "X            -1073741824 1073741824 64.537 93-06-15 12:30:44 00000000 ---W B 0 \n";
  // The sums wrap at 32 bits: 3 * 0xC0000000 leaves 0x40000000, printed as 1073741824, and 3 *
  // 0x40000000 is 0xC0000000, printed as -1073741824.
  EXPECT_EQ(r.out,
            "Filename       Original Compressed Ratio DateTime modified CRC-32   Attr TPMG\n"
            "------------ ---------- ---------- ----- ----------------- -------- ---- ----\n" +
                line + line + line +
                "------------ ---------- ---------- -----\n"
                "     3 files 1073741824 -1073741824 0.000\n");
}

// An entry whose sizes come from its item shows them in full: a size of
// more than ten digits widens its column on that line alone, and once such
// an entry is listed the totals are its full sums (no longer the 32-bit
// ones that wrap) beside the other entries' sizes.
TEST(ListTotals, SixtyFourBitSizesInFull) {
  options = Options{};
  auto r = in_child("", [] {
    list_totals = ListTotals{};
    set_entry("HUGE.IMG", 0);
    entry.wide_sizes = 1;
    entry.original_size = 12345678901ull;
    entry.compressed_size = 5368709120ull;
    list_entry();
    counters.files_done++;
    set_entry("SMALL", 0);
    entry.original_size = 0xC0000000u;  // no item: the field as it always read
    entry.compressed_size = 100;
    list_entry();
    counters.files_done++;
    print_list_totals();
  });
  EXPECT_EQ(r.out,
            "Filename       Original Compressed Ratio DateTime modified CRC-32   Attr TPMG\n"
            "------------ ---------- ---------- ----- ----------------- -------- ---- ----\n"
            "HUGE.IMG     12345678901 5368709120 0.435 93-06-15 12:30:44 00000000 ---W B 0 \n"
            "SMALL        -1073741824        100 0.000 93-06-15 12:30:44 00000000 ---W B 0 \n"
            "------------ ---------- ---------- -----\n"
            "     2 files 11271937077 5368709220 0.476\n");
}
