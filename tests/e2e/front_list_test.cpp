// The l and v commands on the real module, compared byte for byte: column
// header, short lines and verbose blocks, totals, and the selections that
// list nothing.
#include "front_fixture.h"

using namespace front_e2e;

namespace {

// One entry of each kind the listing tells apart.
std::vector<Entry> sample_entries() {
  // The order of these entries is fixed: kFigures holds the expected row for each index, and
  // kTotals the sums, so a change here must be carried over there. Fields left unset keep the
  // Entry defaults, such as the MS-DOS host and method 1.
  std::vector<Entry> e(6);
  e[0].path = "README.TXT";
  e[0].file_type = kiv::kTypeText;
  e[0].original_size = 1000;
  e[0].compressed_size = 532;
  e[0].file_crc = 0x0123ABCD;
  e[0].attributes = 0x20;
  e[0].comment = "Read me\n\x1b[7mfirst\x1b[0m\n";

  e[1].path = "DOC\\MANUAL.TXT";
  // 4 is the length of "DOC\", so the short listing starts the name at MANUAL.TXT. A nonzero
  // offset also gives the '+' in the row.
  e[1].base_offset = 4;
  e[1].file_type = kiv::kTypeText;
  e[1].method = 2;
  // Bit 0x01 turns the W of the attribute column into R: 0x20 gives A--W, 0x21 gives A--R.
  e[1].attributes = 0x21;

  // Too long for the 12-character name column, so the short listing puts its figures on a line of
  // their own, indented by 13 spaces.
  e[2].path = "DOC\\A-LONG-NAME.BIN";  // a base name of 15 characters
  e[2].base_offset = 4;
  e[2].flags = kiv::kFlagGarbled;
  e[2].method = kiv::kMethodStored;
  e[2].original_size = e[2].compressed_size = 300;
  e[2].file_crc = 0xFFFFFFFF;

  // From UNIX, with '/' separators: listed with backslashes, no attributes,
  // and only two digits of a year in another century.
  e[3].path = "src/main.c";
  e[3].base_offset = 4;
  e[3].host_os = kiv::kHostUnix;
  e[3].flags = kiv::kFlagSlashSeparator;
  e[3].original_size = 64;
  e[3].compressed_size = 16;
  e[3].file_crc = 0x89ABCDEF;
  e[3].attributes = 0x01;  // not shown for another system
  e[3].timestamp = pack_time(2099, 1, 2, 3, 4, 6);

  // Both sizes stay 0, which must give a ratio of 0.000 and not a division by zero.
  e[4].path = "DOC";
  e[4].file_type = kiv::kTypeDirectory;
  e[4].method = kiv::kMethodStored;
  e[4].attributes = 0x10;

  e[5].path = "X.DAT";  // a host without a name
  e[5].host_os = 7;
  e[5].method = 9;
  e[5].original_size = e[5].compressed_size = 10;
  e[5].file_crc = 0x10;
  // The verbose listing adds no line break of its own, so the revision number follows directly:
  // "no line break11".
  e[5].comment = "no line break";
  return e;
}

const std::string kColumns =
    "  Original Compressed Ratio DateTime modified CRC-32   Attr TPMG\n"
    "------------ ---------- ---------- ----- ----------------- -------- ---- ----\n";

// The last column is built from the type letter, '+' for a nonzero base_offset, the method digit
// and G for a garbled entry: "B+0G" is the stored, garbled binary under DOC.
const std::string kFigures[] = {
    "      1000        532 0.532 09-04-14 11:33:10 0123ABCD A--W T 1 \n",
    "         0          0 0.000 09-04-14 11:33:10 00000000 A--R T+2 \n",
    "       300        300 1.000 09-04-14 11:33:10 FFFFFFFF ---W B+0G\n",
    "        64         16 0.250 99-01-02 03:04:06 89ABCDEF      B+1 \n",
    "         0          0 0.000 09-04-14 11:33:10 00000000 ---W D 0 \n",
    "        10         10 1.000 09-04-14 11:33:10 00000010      B 9 \n",
};

// Sums over the six entries: 1000+300+64+10 = 1374 and 532+300+16+10 = 858. The ratio is taken
// from the sums, 858/1374 = 0.624, not averaged over the rows.
const std::string kTotals =
    "------------ ---------- ---------- -----\n"
    "     6 files       1374        858 0.624\n";

}  // namespace

TEST(FrontList, ShortListingByteForByte) {
  SfxRun sfx(archive_of(sample_entries(), "Archive comment\n"));
  auto r = sfx.run({"-l"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, sfx.head("1993-06-15 12:30:44", "Archive comment\n") + "Filename     " + kColumns + "README.TXT   " +
                       kFigures[0] +                                     //
                       "MANUAL.TXT   " + kFigures[1] +                   //
                       "A-LONG-NAME.BIN\n             " + kFigures[2] +  //
                       "main.c       " + kFigures[3] +                   //
                       "DOC          " + kFigures[4] +                   //
                       "X.DAT        " + kFigures[5] + kTotals);
  EXPECT_EQ(r.err, "");
  // Listing must leave the working directory empty.
  EXPECT_TRUE(sfx.files().empty());
}

TEST(FrontList, VerboseListingWithFilteredAndAnsiComments) {
  SfxRun sfx(archive_of(sample_entries()));
  const std::string blocks_head = "Pathname/Comment\nRev Host OS  " + kColumns;
  // Only the comment of README.TXT holds escape bytes, so it is the one part that differs between
  // the runs with and without -a.
  auto blocks = [&](const std::string& first_comment) {
    // Paths are padded to 12 characters and longer ones are left whole. A comment stands between
    // the path and the revision line.
    return "README.TXT  \n" + first_comment + "11  MS-DOS   " + kFigures[0] +  //
           "DOC\\MANUAL.TXT\n11  MS-DOS   " + kFigures[1] +                    //
           "DOC\\A-LONG-NAME.BIN\n11  MS-DOS   " + kFigures[2] +               //
           "src\\main.c  \n11  UNIX     " + kFigures[3] +                      //
           "DOC         \n11  MS-DOS   " + kFigures[4] +                       //
           "X.DAT       \nno line break11           " + kFigures[5] + kTotals;
  };
  auto r = sfx.run({"-v"});
  EXPECT_EQ(r.exit_code, 0);
  // Each escape byte becomes one '?', while the line breaks pass through.
  EXPECT_EQ(r.out, sfx.head() + blocks_head + blocks("Read me\n?[7mfirst?[0m\n"));

  r = sfx.run({"-v", "-a"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, sfx.head() + blocks_head + blocks("Read me\n\x1b[7mfirst\x1b[0m\n"));

  // l wins over v.
  r = sfx.run({"-vl"});
  EXPECT_EQ(r.out.find("Pathname/Comment"), std::string::npos);
  EXPECT_NE(r.out.find("Filename     " + kColumns), std::string::npos);
}

TEST(FrontList, SelectionsAndTotalsOfASubset) {
  SfxRun sfx(archive_of(sample_entries()));
  // The patterns ignore case, and "*.txt" has no directory yet also selects DOC\MANUAL.TXT.
  auto r = sfx.run({"-l", "*.txt", "doc\\*.bin"});
  EXPECT_EQ(r.exit_code, 0);
  // The totals cover the selected entries only: 1000+0+300 = 1300, 532+0+300 = 832, and 832/1300 =
  // 0.640.
  EXPECT_EQ(r.out, sfx.head() + "Filename     " + kColumns + "README.TXT   " + kFigures[0] + "MANUAL.TXT   " +
                       kFigures[1] + "A-LONG-NAME.BIN\n             " + kFigures[2] +
                       "------------ ---------- ---------- -----\n"
                       "     3 files       1300        832 0.640\n");
}

TEST(FrontList, NothingSelectedOrNoEntriesPrintsOnlyTheCountLine) {
  SfxRun full(archive_of(sample_entries()));
  for (const char* cmd : {"-l", "-v"}) {
    // A specification that selects nothing is named after the count line,
    // and the run fails.
    auto r = full.run({cmd, "NOTHING.*"});
    EXPECT_EQ(r.exit_code, 1) << cmd;
    EXPECT_EQ(r.out, full.head() + "     0 file(s)\nNo entry selected by NOTHING.*\n\nFound     1 error(s)!\n") << cmd;
  }
  SfxRun empty(archive_of({}));
  // The first element names its type because bare braces alone would give the loop nothing to
  // deduce it from. Without a specification there is nothing left unselected, so an empty archive
  // succeeds under each of these commands.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-l"}, {"-v"}, {"-t"}, {"-e"}, {"-x"}, {"-y"}}) {
    auto r = empty.run(args);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.out, empty.head() + "     0 file(s)\n") << args[0];
  }
}
