// Where extracted entries land: e versus x, the destination directory,
// directory creation, and the stored paths that would leave the destination.
#include "e2e/extract_fixture.h"

namespace extract_e2e {
namespace {

using Files = std::vector<std::string>;

// With e an entry goes to its base name and the announcement names both;
// with x it goes to its stored path (directories made) and only the path is
// named. A destination directory is put in front, its case kept.
TEST(Paths, ExtractVersusExtractWithPaths) {
  struct Case {
    std::vector<std::string> args;
    std::string announcement;
    Files files;
  };
  const Case cases[] = {
      {{"-e"}, extracting("DOC\\SUB\\A.TXT", "A.TXT"), {"A.TXT"}},
      {{"-x"}, extracting("DOC\\SUB\\A.TXT"), {"DOC/", "DOC/SUB/", "DOC/SUB/A.TXT"}},
      {{"-e", "out/"}, extracting("DOC\\SUB\\A.TXT", "out\\A.TXT"), {"out/", "out/A.TXT"}},
      {{"-x", "Out/New/"},
       extracting("DOC\\SUB\\A.TXT", "Out\\New\\DOC\\SUB\\A.TXT"),
       {"Out/", "Out/New/", "Out/New/DOC/", "Out/New/DOC/SUB/", "Out/New/DOC/SUB/A.TXT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    ArchiveBuilder a;
    a.stored("DOC\\SUB\\A.TXT", "hello\n");
    SfxRun s(a.finish());
    std::vector<std::string> args = c.args;
    args.push_back("-i");
    auto r = s.run(args);
    EXPECT_EQ(r.out, s.head() + c.announcement + unstoring_ok(6) + count_line(1));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(s.files(), c.files);
    EXPECT_EQ(text_of(s.at(c.files.back())), "hello\n");
  }
}

// Freshening never creates: a missing file is reported and skipped, and no
// directory is made for it.
TEST(Paths, FreshenMakesNoDirectory) {
  ArchiveBuilder a;
  a.stored("DOC\\SUB\\A.TXT", "hello\n");
  SfxRun s(a.finish());
  auto r = s.run({"-x", "-i", "-f", "out/"});
  EXPECT_EQ(r.out, s.head() + "out\\DOC\\SUB\\A.TXT does not exist, Skipped DOC\\SUB\\A.TXT\n" + count_line(0));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(s.files(), Files{});
}

// Directory entries make their own directory (and the ones above it); an
// existing directory is left as it is.
TEST(Paths, DirectoryEntries) {
  ArchiveBuilder a;
  a.directory("TOP\\MID\\LEAF").directory("TOP").stored("TOP\\MID\\F.TXT", "f");
  SfxRun s(a.finish());
  auto r = s.run({"-x", "-i", "-y"});
  EXPECT_EQ(r.out, s.head() + extracting("TOP\\MID\\LEAF") + unstoring_ok(0) + extracting("TOP") + unstoring_ok(0) +
                       extracting("TOP\\MID\\F.TXT") + unstoring_ok(1) + count_line(3));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(s.files(), (Files{"TOP/", "TOP/MID/", "TOP/MID/F.TXT", "TOP/MID/LEAF/"}));
}

// A file standing where a directory must be made: the file entry cannot be
// opened, the directory entry is skipped as an error too (never reported
// "OK"), and the run goes on to the entries after them.
TEST(Paths, DirectoryBlockedByFile) {
  ArchiveBuilder a;
  a.stored("DOC\\A.TXT", "a").directory("DOC\\SUB").directory("D2").stored("OK.TXT", "ok");
  SfxRun s(a.finish());
  testsupport::write_file(s.at("DOC"), std::string("a file"));
  testsupport::write_file(s.at("D2"), std::string("another file"));
  auto r = s.run({"-x", "-i", "-y"});
  EXPECT_EQ(r.out, s.head() + "Can't make directory DOC\\A.TXT\nCan't open DOC\\A.TXT\nSkipped DOC\\A.TXT\n" +
                       "Can't make directory DOC\\SUB\nSkipped DOC\\SUB\n" + "Can't make directory D2\nSkipped D2\n" +
                       extracting("OK.TXT") + unstoring_ok(2) + count_line(1) + errors_line(3));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(s.files(), (Files{"D2", "DOC", "OK.TXT"}));
  EXPECT_EQ(text_of(s.at("DOC")), "a file");
}

// A directory entry whose place is taken by a file: that file is not the
// entry's, so it keeps its own date-time and permissions even when the entry
// carries a date and the read-only bit.
TEST(Paths, FileInPlaceOfADirectoryKeepsItsTimeAndMode) {
  ArchiveBuilder a;
  pack::HeaderFields dir = entry_fields("D2");
  dir.file_type = kiv::kTypeDirectory;
  dir.timestamp = 0x1ACF63D6;  // 1993-06-15 12:30:44
  dir.attributes = kiv::kAttrReadOnly;
  a.raw(dir, {});
  SfxRun s(a.finish());
  testsupport::write_file(s.at("D2"), std::string("another file"));
  chmod(s.at("D2").c_str(), 0644);
  const time_t before = mtime_of(s.at("D2"));
  auto r = s.run({"-x", "-i", "-y"});
  EXPECT_EQ(r.out, s.head() + "Can't make directory D2\nSkipped D2\n" + count_line(0) + errors_line(1));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(mtime_of(s.at("D2")), before);
  EXPECT_EQ(mode_of(s.at("D2")), 0644u);
  EXPECT_EQ(text_of(s.at("D2")), "another file");
}

// A directory the host refuses to make (a name longer than it allows): the
// same messages, and the directory entry counts as an error.
TEST(Paths, DirectoryCannotBeMade) {
  const std::string name(300, 'N');
  ArchiveBuilder a;
  a.stored(name + "\\A.TXT", "a").directory(name).stored("OK.TXT", "ok");
  SfxRun s(a.finish());
  auto r = s.run({"-x", "-i"});
  EXPECT_EQ(r.out, s.head() + "Can't make directory " + name + "\\A.TXT\nCan't open " + name + "\\A.TXT\nSkipped " +
                       name + "\\A.TXT\nCan't make directory " + name + "\nSkipped " + name + "\n" +
                       extracting("OK.TXT") + unstoring_ok(2) + count_line(1) + errors_line(2));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(s.files(), Files{"OK.TXT"});
}

// A file entry whose path ends in a separator or "." has no name of its
// own: it names a folder. It is refused before anything is judged or made,
// whatever the switches, and counted: no folder appears for it, no query is
// asked, and -n or -f do not pass it off as an existing or missing file.
TEST(Paths, AFileEntryWithoutANameOfItsOwnIsRefused) {
  const struct {
    std::vector<std::string> args;
    std::string input;
  } runs[] = {
      {{"-x", "-y"}, ""}, {{"-x", "-n"}, ""}, {{"-x", "-u", "-c"}, "y\n"}, {{"-x", "-f"}, ""}, {{"-e", "-y"}, ""}};
  for (const std::string path : {"NEW\\.", "NEW\\", "NEW\\SUB\\."}) {
    ArchiveBuilder a;
    a.stored(path, "data");
    for (const auto& run : runs) {
      SCOPED_TRACE(path + " " + run.args[0] + " " + run.args[1]);
      SfxRun s(a.finish());
      std::vector<std::string> args = run.args;
      args.push_back("-i");
      auto r = s.run(args, run.input);
      const std::string destination = run.args[0] == "-e" ? path.substr(path.rfind('\\') + 1) : path;
      EXPECT_EQ(r.out,
                s.head() + "Can't open " + destination + "\nSkipped " + path + "\n" + count_line(0) + errors_line(1));
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(s.files(), Files{});
    }
  }
}

// A name longer than the folder's file system holds (255 bytes here) is
// found before the entry is announced or its data decoded, whatever the
// switches, and counted; the longest name that fits is written as usual.
TEST(Paths, ANameLongerThanTheFileSystemHoldsIsRefusedBeforeTheData) {
  const std::string longest(255, 'L'), over(256, 'O');
  ArchiveBuilder a;
  a.stored(longest, "fits").stored(over, "too long\n").stored("OK.TXT", "ok");
  const Bytes archive = a.finish();
  for (const std::string sw : {"-y", "-n", "-f", "-u"}) {
    SCOPED_TRACE(sw);
    SfxRun s(archive);
    if (sw == "-f") testsupport::write_file(s.at(longest), std::string("old"));
    auto r = s.run({"-x", sw, "-i"});
    const std::string first =
        sw == "-f" ? longest + " is same or newer, Skipped " + longest + "\n" : extracting(longest) + unstoring_ok(4);
    const std::string last =
        sw == "-f" ? "OK.TXT       does not exist, Skipped OK.TXT\n" : extracting("OK.TXT") + unstoring_ok(2);
    EXPECT_EQ(r.out, s.head() + first + "Can't open " + over + "\nSkipped " + over + "\n" + last +
                         count_line(sw == "-f" ? 0 : 2) + errors_line(1));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(s.files(), sw == "-f" ? Files{longest} : (Files{longest, "OK.TXT"}));
  }
}

// Stored paths from a stranger. Whatever the path, nothing may be written
// outside the destination: a drive and leading separators are dropped, and
// a path that climbs with ".." is refused as an error.
struct EscapeCase {
  const char* name;
  std::string path;
  uint16_t base_offset;
  uint8_t flags;
  uint8_t host_os;
  bool with_paths;     // x rather than e
  std::string landed;  // the appended part the entry is written to, "" when refused
  std::string file;    // where that is below the destination, host form
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class Escapes : public ::testing::TestWithParam<std::tuple<EscapeCase, bool>> {};

TEST_P(Escapes, StayInsideTheDestination) {
  const EscapeCase& c = std::get<0>(GetParam());
  const bool with_destination = std::get<1>(GetParam());
  pack::HeaderFields f = entry_fields(c.path);
  f.base_offset = c.base_offset;
  f.flags = c.flags;
  f.host_os = c.host_os;
  f.file_type = kiv::kTypeText;  // no "another OS" remark for other hosts
  ArchiveBuilder a;
  a.stored(f, bytes_of("payload")).stored("LAST.TXT", "last");
  SfxRun s(a.finish());
  // What the module holds as the stored path: bit 7 cleared for other hosts,
  // '/' turned into '\' when the flag says so.
  std::string shown = c.path;
  for (char& ch : shown) {
    if (c.host_os != 0) ch = static_cast<char>(ch & 0x7F);
    if ((c.flags & kiv::kFlagSlashSeparator) && ch == '/') ch = '\\';
  }
  const std::string dir = with_destination ? "out\\" : "";
  const std::string host_dir = with_destination ? "out/" : "";

  std::vector<std::string> args = {c.with_paths ? "-x" : "-e", "-i", "-y"};
  if (with_destination) args.push_back(host_dir);
  auto r = s.run(args);
  std::string expected = s.head();
  Files files;
  if (c.landed.empty()) {
    expected += pad12(shown) + " is outside the destination, Skipped " + shown + "\n";
  } else {
    const std::string destination = dir + c.landed;
    expected += (shown == destination ? extracting(shown) : extracting(shown, destination)) + unstoring_ok(7);
  }
  expected += (with_destination ? extracting("LAST.TXT", "out\\LAST.TXT") : extracting("LAST.TXT")) + unstoring_ok(4);
  expected += count_line(c.landed.empty() ? 1 : 2);
  if (c.landed.empty()) expected += errors_line(1);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.exit_code, c.landed.empty() ? 1 : 0);

  // Nothing outside work/ but the module, and below work/ only what belongs.
  EXPECT_EQ(s.outside(), (Files{"bin/", "bin/setup"}));
  if (!c.landed.empty()) {
    EXPECT_EQ(text_of(s.at(host_dir + c.file)), "payload");
  }
  for (const auto& p : s.files()) {
    if (with_destination) {
      EXPECT_EQ(p.rfind("out/", 0), 0u) << p;
    }
    EXPECT_EQ(p.find(".."), std::string::npos) << p;
  }
}

constexpr uint8_t kSlash = kiv::kFlagSlashSeparator;

INSTANTIATE_TEST_SUITE_P(
    Paths, Escapes,
    ::testing::Combine(
        ::testing::Values(
            EscapeCase{"DotDot", "..\\EVIL.TXT", 3, 0, 0, true, "", ""},
            EscapeCase{"DotDotDeep", "DOC\\..\\..\\EVIL.TXT", 10, 0, 0, true, "", ""},
            EscapeCase{"DotDotInside", "DOC\\..\\EVIL.TXT", 7, 0, 0, true, "", ""},
            EscapeCase{"DotDotLast", "DOC\\..", 4, 0, 0, true, "", ""},
            EscapeCase{"DotDotSlashes", "DOC/../../EVIL.TXT", 0, 0, 0, true, "", ""},
            EscapeCase{"DotDotMixed", "DOC\\../..\\EVIL.TXT", 0, 0, 0, true, "", ""},
            EscapeCase{"DotDotConvertedSlashes", "DOC/../../EVIL.TXT", 0, kSlash, 2, true, "", ""},
            EscapeCase{"DotDotFromBit7",
                       "\xAE\xAE\xAF"
                       "EVIL.TXT",
                       3, kSlash, 2,
                       true, "", ""},
            EscapeCase{"DriveDotDot", "C:..\\EVIL.TXT", 5, 0, 0, true, "", ""},
            EscapeCase{"LeadingBackslash", "\\ABS\\EVIL.TXT", 5, 0, 0, true, "ABS\\EVIL.TXT", "ABS/EVIL.TXT"},
            EscapeCase{"LeadingBackslashes", "\\\\ABS\\EVIL.TXT", 6, 0, 0, true, "ABS\\EVIL.TXT", "ABS/EVIL.TXT"},
            EscapeCase{"LeadingSlash", "/ABS/EVIL.TXT", 5, 0, 0, true, "ABS/EVIL.TXT", "ABS/EVIL.TXT"},
            EscapeCase{"LeadingSlashConverted", "/ABS/EVIL.TXT", 5, kSlash, 2, true, "ABS\\EVIL.TXT", "ABS/EVIL.TXT"},
            EscapeCase{"DriveRoot", "C:\\EVIL.TXT", 3, 0, 0, true, "EVIL.TXT", "EVIL.TXT"},
            EscapeCase{"DriveRelative", "C:EVIL.TXT", 2, 0, 0, true, "EVIL.TXT", "EVIL.TXT"},
            EscapeCase{"DriveSlashDrive", "C:/D:\\EVIL.TXT", 6, 0, 0, true, "EVIL.TXT", "EVIL.TXT"},
            // With e only the base name is appended: a hostile directory part
            // is dropped with the directory, a hostile base name is refused.
            EscapeCase{"BaseNameSafe", "DOC\\..\\..\\EVIL.TXT", 10, 0, 0, false, "EVIL.TXT", "EVIL.TXT"},
            EscapeCase{"BaseNameClimbs", "DOC\\..\\..\\EVIL.TXT", 0, 0, 0, false, "", ""},
            EscapeCase{"BaseNameRooted", "\\EVIL.TXT", 0, 0, 0, false, "EVIL.TXT", "EVIL.TXT"},
            EscapeCase{"BaseNameDrive", "C:\\EVIL.TXT", 0, 0, 0, false, "EVIL.TXT", "EVIL.TXT"},
            EscapeCase{"BaseNameSlashes", "../EVIL.TXT", 0, 0, 0, false, "", ""}),
        ::testing::Bool()),
    [](const auto& param_info) {
      return std::string(std::get<0>(param_info.param).name) + (std::get<1>(param_info.param) ? "_Dest" : "_Here");
    });

// The destination buffer holds 511 characters: a destination that fits is
// written, one character more is refused as an error.
TEST(Paths, LongestDestination) {
  const std::string a200(200, 'A'), b200(200, 'B');
  for (size_t length : {511u, 512u}) {
    SCOPED_TRACE(length);
    const std::string name(length - 4 - 402, 'C');  // "out\" + A..\B..\ + name
    const std::string path = a200 + "\\" + b200 + "\\" + name;
    ArchiveBuilder a;
    a.stored(path, "x");
    SfxRun s(a.finish());
    auto r = s.run({"-x", "-i", "out/"});
    if (length == 511) {
      EXPECT_EQ(r.out, s.head() + extracting(path, "out\\" + path) + unstoring_ok(1) + count_line(1));
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(text_of(s.at("out/" + a200 + "/" + b200 + "/" + name)), "x");
    } else {
      EXPECT_EQ(r.out,
                s.head() + path + " makes too long a path, Skipped " + path + "\n" + count_line(0) + errors_line(1));
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(s.files(), Files{});
    }
  }
}

}  // namespace
}  // namespace extract_e2e
