// The rules for an existing or missing destination (n, u, f, c, y and the
// "Overwrite? " query answered through standard input), run on the real
// module: the whole output, the exit code and what is on disk afterwards.
#include "e2e/extract_fixture.h"

namespace extract_e2e {
namespace {

using testsupport::read_file;

constexpr const char* kOld = "old contents\n";
constexpr const char* kNew = "new contents, longer\n";

struct OverwriteCase {
  const char* name;
  std::vector<std::string> switches;
  bool exists;
  int age;  // existing file's date-time against the entry's, in 2-second steps
  std::string input;
  std::string message;  // what comes before the announcement or "Skipped"
  bool written;
};

void PrintTo(const OverwriteCase& c, std::ostream* os) { *os << c.name; }

class OverwriteTable : public ::testing::TestWithParam<OverwriteCase> {};

TEST_P(OverwriteTable, OutputAndFile) {
  const OverwriteCase& c = GetParam();
  ArchiveBuilder a;
  a.stored("A.TXT", kNew);
  SfxRun s(a.finish());
  if (c.exists) {
    testsupport::write_file(s.at("A.TXT"), std::string(kOld));
    set_mtime(s.at("A.TXT"), kEntryTime + static_cast<uint32_t>(c.age));
  }
  std::vector<std::string> args = {"-x", "-i"};
  args.insert(args.end(), c.switches.begin(), c.switches.end());
  auto r = s.run(args, c.input);

  std::string expected = s.head() + c.message;
  if (c.written) {
    expected += extracting("A.TXT") + unstoring_ok(21);
  } else {
    expected += "Skipped A.TXT\n";
  }
  expected += count_line(c.written ? 1 : 0);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.exit_code, 0);
  if (c.written) {
    EXPECT_EQ(text_of(s.at("A.TXT")), kNew);
    EXPECT_EQ(mtime_of(s.at("A.TXT")), time_of_packed(kEntryTime));
  } else if (c.exists) {
    EXPECT_EQ(text_of(s.at("A.TXT")), kOld);
  }
  // Nothing else, no temporary file left behind.
  EXPECT_EQ(s.files(), (c.written || c.exists) ? std::vector<std::string>{"A.TXT"} : std::vector<std::string>{});
}

const char* const kExists = "A.TXT        exists, ";
const char* const kSame = "A.TXT        is same or newer, ";

INSTANTIATE_TEST_SUITE_P(
    Rows, OverwriteTable,
    ::testing::Values(
        OverwriteCase{"MissingFreshen", {"-f"}, false, 0, "", "A.TXT        does not exist, ", false},
        OverwriteCase{"MissingPlain", {}, false, 0, "", "", true},
        OverwriteCase{"MissingUpdate", {"-u"}, false, 0, "", "", true},
        OverwriteCase{"ExistsNewOnly", {"-n"}, true, -3, "", kExists, false},
        OverwriteCase{"ExistsNewOnlyEvenWithYes", {"-n", "-y"}, true, -3, "", kExists, false},
        OverwriteCase{"UpdateSameTime", {"-u"}, true, 0, "", kSame, false},
        OverwriteCase{"UpdateNewerFile", {"-u", "-y"}, true, 5, "", kSame, false},
        OverwriteCase{"FreshenSameTime", {"-f", "-y"}, true, 0, "", kSame, false},
        OverwriteCase{"UpdateOlderFileYes", {"-u", "-y"}, true, -1, "", "", true},
        OverwriteCase{"UpdateOlderFileAsked", {"-u"}, true, -1, "y\n", std::string(kExists) + "Overwrite? ", true},
        OverwriteCase{"FreshenOlderFileAsked", {"-f"}, true, -1, "n\n", std::string(kExists) + "Overwrite? ", false},
        OverwriteCase{"YesAloneNewerFile", {"-y"}, true, 3, "", "", true},
        OverwriteCase{"AskedOlderNo", {}, true, -1, "No\n", std::string(kExists) + "Overwrite? ", false},
        OverwriteCase{"AskedSameYes", {}, true, 0, "  yes\n", std::string(kSame) + "Overwrite? ", true},
        OverwriteCase{"NoTimeCheckUpdateAsked", {"-c", "-u"}, true, 0, "Y\n", std::string(kSame) + "Overwrite? ", true},
        OverwriteCase{"NoTimeCheckFreshenYes", {"-c", "-f", "-y"}, true, 3, "", "", true},
        OverwriteCase{"AnswersRepeated",
                      {},
                      true,
                      -1,
                      "\nok\nyess\nye\n",
                      std::string(kExists) + "Overwrite? Yes, No, or Quit? Yes, No, or Quit? Yes, No, or Quit? ",
                      true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Quit at the query ends the run before anything of the entry is written:
// the existing file is untouched, and neither that entry nor a later one
// leaves a file. The end of standard input ends the run the same way, and
// says so.
TEST(Overwrite, QuitLeavesEverythingAsItWas) {
  for (const char* input : {"q\n", "QUIT\n", ""}) {
    SCOPED_TRACE(input);
    ArchiveBuilder a;
    a.stored("A.TXT", kNew).stored("NEW.TXT", "never written");
    SfxRun s(a.finish());
    testsupport::write_file(s.at("A.TXT"), std::string(kOld));
    set_mtime(s.at("A.TXT"), kEntryTime - 1);
    auto r = s.run({"-x", "-i"}, input);
    EXPECT_EQ(r.out, s.head() + kExists + "Overwrite? " +
                         (*input ? "" : "\nno answer: standard input has ended; use -y to answer yes\n"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(text_of(s.at("A.TXT")), kOld);
    EXPECT_EQ(mtime_of(s.at("A.TXT")), time_of_packed(kEntryTime - 1));
    EXPECT_EQ(s.files(), std::vector<std::string>{"A.TXT"});
  }
}

// A directory entry meets the same rules: n reports it, and without n, y, u
// and f an existing directory leads to the query (it counts as older than
// any dated entry).
TEST(Overwrite, ExistingDirectoryEntry) {
  ArchiveBuilder a;
  a.directory("DOC");
  SfxRun s(a.finish());
  mkdir(s.at("DOC").c_str(), 0755);

  auto r = s.run({"-x", "-i", "-n"});
  EXPECT_EQ(r.out, s.head() + "DOC          exists, Skipped DOC\n" + count_line(0));
  EXPECT_EQ(r.exit_code, 0);

  r = s.run({"-x", "-i"}, "y\n");
  EXPECT_EQ(r.out, s.head() + "DOC          exists, Overwrite? " + extracting("DOC") + unstoring_ok(0) + count_line(1));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(s.files(), std::vector<std::string>{"DOC/"});
}

// No command letter: the run asks "Continue extraction? " first and then
// extracts with paths, asking about the existing file as well.
TEST(Overwrite, NoCommandAsksTwice) {
  ArchiveBuilder a;
  a.stored("DOC\\A.TXT", kNew);
  SfxRun s(a.finish());
  mkdir(s.at("DOC").c_str(), 0755);
  testsupport::write_file(s.at("DOC/A.TXT"), std::string(kOld));
  set_mtime(s.at("DOC/A.TXT"), kEntryTime - 1);
  auto r = s.run({"-i"}, "y\ny\n");
  EXPECT_EQ(r.out, s.head() + "Continue extraction? DOC\\A.TXT    exists, Overwrite? " + extracting("DOC\\A.TXT") +
                       unstoring_ok(21) + count_line(1));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(text_of(s.at("DOC/A.TXT")), kNew);
}

// A name the archive holds twice in one folder finds its first copy there,
// also in a folder the run has just made (where names rising in order need
// no look-up): the second copy meets the query before it is announced,
// whether it follows the first at once or comes after a name below it, and
// however the folder was made (by its own entry, or on the way to a file).
// A name differing only in the case of its letters, and one that ends in
// "." or holds "~", are entries of their own.
TEST(Overwrite, ANameHeldTwiceInANewFolderIsFoundThere) {
  for (bool with_entry : {true, false}) {
    SCOPED_TRACE(with_entry ? "folder entry" : "no folder entry");
    ArchiveBuilder a;
    if (with_entry) a.directory("NEW");
    a.stored("NEW\\b.txt", "one")
        .stored("NEW\\a.txt", "a")
        .stored("NEW\\b.txt", "two")
        .stored("NEW\\c.txt", "c")
        .stored("NEW\\c.txt", "three")
        .stored("NEW\\C.TXT", "upper")
        .stored("NEW\\d.", "dot")
        .stored("NEW\\d~", "tilde")
        .stored("NEW\\e.txt", "e");
    SfxRun s(a.finish());
    auto r = s.run({"-x", "-i"}, "n\ny\n");
    const std::string ask_b = "NEW\\b.txt    is same or newer, Overwrite? ";
    const std::string ask_c = "NEW\\c.txt    is same or newer, Overwrite? ";
    EXPECT_EQ(r.out, s.head() + (with_entry ? extracting("NEW") + unstoring_ok(0) : "") + extracting("NEW\\b.txt") +
                         unstoring_ok(3) + extracting("NEW\\a.txt") + unstoring_ok(1) + ask_b + "Skipped NEW\\b.txt\n" +
                         extracting("NEW\\c.txt") + unstoring_ok(1) + ask_c + extracting("NEW\\c.txt") +
                         unstoring_ok(5) + extracting("NEW\\C.TXT") + unstoring_ok(5) + extracting("NEW\\d.") +
                         unstoring_ok(3) + extracting("NEW\\d~") + unstoring_ok(5) + extracting("NEW\\e.txt") +
                         unstoring_ok(1) + count_line(with_entry ? 9 : 8));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(text_of(s.at("NEW/b.txt")), "one");
    EXPECT_EQ(text_of(s.at("NEW/c.txt")), "three");
    EXPECT_EQ(s.files(), (std::vector<std::string>{"NEW/", "NEW/C.TXT", "NEW/a.txt", "NEW/b.txt", "NEW/c.txt", "NEW/d.",
                                                   "NEW/d~", "NEW/e.txt"}));
  }
}

}  // namespace
}  // namespace extract_e2e
