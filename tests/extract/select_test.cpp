// Entry selection: the wildcard rules, the prefix a specification loses, the
// selection of entries with and without the p switch, and how the list
// keeps its specifications.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "extract/extract.h"
#include "run/run.h"

namespace {

void clear_selection() {
  for (int i = 0; i < selection_list.count; i++) free(selection_list.specs[i]);
  selection_list.count = 0;
  selection_list.selected = 0;
}

// Sets the current entry as the header reader would.
void set_entry(const char* path) {
  memset(&entry, 0, sizeof entry);
  strcpy(entry.path, path);
  const char* slash = strrchr(path, '\\');
  entry.base_offset = static_cast<uint16_t>(slash ? slash - path + 1 : 0);
  entry.base_name = entry.path + entry.base_offset;
}

class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_selection();
    options.sw_match_path = 0;
  }
  void TearDown() override {
    clear_selection();
    options.sw_match_path = 0;
  }
};

TEST(WildcardMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"*.*", "README", true},
      {"*.*", "A.B.C", true},
      {"*.*", "", true},
      {"*", "README", true},
      {"*", "A.TXT", false},
      {"*.", "README", true},
      {"*.", "A.TXT", false},
      {"A?.TXT", "A.TXT", true},
      {"A?.TXT", "AB.TXT", true},
      {"A?.TXT", "ABC.TXT", false},
      {"???", "AB", true},
      {"???", "ABC", true},
      {"???", "ABCD", false},
      {"A*B.TXT", "AXYZ.TXT", true},
      {"A*", "ABC", true},
      {"A*", "ABC.TXT", false},
      {"A*.*", "ABC", true},
      {"A*.*", "ABC.TXT", true},
      {"ABC.*", "ABC", true},
      {"*.T*", "ABC.TXT", true},
      {"*.T?", "ABC.TXT", false},
      {"*.C", "A.B.C", false},
      {"ABC.TXT", "abc.txt", true},
      {"", "A", false},
      {"", "", true},
      {"A.TXT", "A.TX", false},
      {"A.TX", "A.TXT", false},
      {"A.TXT", "B.TXT", false},
      {"*.TXT", ".TXT", true},
      {"?", "", true},
      // Only ASCII letters fold; other bytes equal only themselves.
      {"\xE4.TXT", "\xC4.TXT", false},
      {"\xE4.TXT", "\xE4.txt", true},
      {"[.TXT", "{.TXT", false},
      // Whatever follows a '*' up to the next dot is ignored.
      {"*.*X", "A.B", true},
      {"A*X.*", "AB.C", true},
      {"A*.*", "B.C", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcard_match(c.name, c.pattern), c.want) << "pattern '" << c.pattern << "' name '" << c.name << "'";
  }
}

TEST(StripSpecPrefix, Table) {
  struct Case {
    const char* spec;
    const char* proper;
  };
  const Case cases[] = {
      {"C:\\DOC\\A.TXT", "DOC\\A.TXT"},
      {"C:A.TXT", "A.TXT"},
      {"\\A.TXT", "A.TXT"},
      {".\\A.TXT", "A.TXT"},
      {"..\\A.TXT", "A.TXT"},
      {"C:..\\..\\A.TXT", "..\\A.TXT"},
      {"\\\\A", "\\A"},
      {".A", ".A"},
      {"..", ".."},
      {"\\", ""},
      {"C:", ""},
      {"", ""},
      {"A", "A"},
      {".", "."},
      {".\\", ""},
      {"..\\", ""},
      {"C:\\", ""},
      {"C:.\\\\X", "\\X"},
      {"...\\A", "...\\A"},
      {"A:B", "B"},
  };
  for (const Case& c : cases) {
    size_t at = strip_spec_prefix(c.spec);
    ASSERT_LE(at, strlen(c.spec)) << c.spec;
    EXPECT_STREQ(c.spec + at, c.proper) << "spec '" << c.spec << "'";
  }
}

TEST(PathPartLength, LastBackslashOrColon) {
  EXPECT_EQ(path_part_length(""), 0u);
  EXPECT_EQ(path_part_length("A.TXT"), 0u);
  EXPECT_EQ(path_part_length("DOC\\A.TXT"), 4u);
  EXPECT_EQ(path_part_length("DOC\\SUB\\"), 8u);
  EXPECT_EQ(path_part_length("C:A"), 2u);
  EXPECT_EQ(path_part_length("C:\\X:Y"), 5u);
}

// The entries of the example archive and which of them each specification
// selects.
const char* const kEntries[] = {"A.TXT", "README", "DOC\\A.TXT", "DOC\\SUB\\A.TXT", "doc\\b.txt"};

std::set<std::string> selected_by(const std::vector<const char*>& specs) {
  clear_selection();
  for (const char* s : specs) add_spec(s);
  std::set<std::string> out;
  for (const char* e : kEntries) {
    set_entry(e);
    if (select_entry() != 0) out.insert(e);
  }
  return out;
}

TEST_F(SelectTest, ExampleArchive) {
  using Set = std::set<std::string>;
  const Set all(std::begin(kEntries), std::end(kEntries));
  struct Case {
    std::vector<const char*> specs;
    Set without_p, with_p;
  };
  const Case cases[] = {
      {{"*.*"}, all, {"A.TXT", "README"}},
      {{"*.TXT"}, {"A.TXT", "DOC\\A.TXT", "DOC\\SUB\\A.TXT", "doc\\b.txt"}, {"A.TXT"}},
      {{"A.TXT"}, {"A.TXT", "DOC\\A.TXT", "DOC\\SUB\\A.TXT"}, {"A.TXT"}},
      {{"..\\A.TXT"}, {"A.TXT", "DOC\\A.TXT", "DOC\\SUB\\A.TXT"}, {"A.TXT"}},
      {{"\\*.*"}, all, {"A.TXT", "README"}},
      // The folder part ignores case: doc\b.txt is in DOC.
      {{"DOC\\*.*"}, {"DOC\\A.TXT", "doc\\b.txt"}, {"DOC\\A.TXT", "doc\\b.txt"}},
      {{"C:\\DOC\\A.TXT"}, {"DOC\\A.TXT"}, {"DOC\\A.TXT"}},
      {{"DOC\\SUB\\*.*"}, {"DOC\\SUB\\A.TXT"}, {"DOC\\SUB\\A.TXT"}},
      {{"B.TXT"}, {"doc\\b.txt"}, {}},
      {{"DOC\\B.TXT"}, {"doc\\b.txt"}, {"doc\\b.txt"}},
      {{"*"}, {"README"}, {"README"}},
      {{"C:\\README"}, {"README"}, {"README"}},
      {{"README", "DOC\\*.*"}, {"README", "DOC\\A.TXT", "doc\\b.txt"}, {"README", "DOC\\A.TXT", "doc\\b.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.specs[0]);
    options.sw_match_path = 0;
    EXPECT_EQ(selected_by(c.specs), c.without_p);
    options.sw_match_path = 1;
    EXPECT_EQ(selected_by(c.specs), c.with_p);
  }
}

TEST_F(SelectTest, LowerCaseSpecificationIsUpperCasedForMatching) {
  // The list keeps an upper-cased copy ('/' read as a backslash) and the
  // text as handed over, for messages; folders compare without regard to
  // case like names do.
  add_spec("doc/a.txt");
  EXPECT_STREQ(selection_list.specs[0], "DOC\\A.TXT");
  EXPECT_STREQ(selection_list.typed[0], "doc/a.txt");
  set_entry("DOC\\A.TXT");
  EXPECT_EQ(select_entry(), 1);
  set_entry("doc\\a.txt");
  EXPECT_EQ(select_entry(), 1);
}

// Builders keep the case of the names they store: a folder part selects its
// folder whatever the case on either side, and still only that folder (not
// one that merely starts alike, not one level deeper).
TEST_F(SelectTest, FolderPartIgnoresTheCaseOfStoredFolders) {
  const char* const stored[] = {"sample\\data\\TABLE.BIN", "Sample\\Data\\notes.txt",   "sample\\README",
                                "sample\\data2\\x.txt",    "sample\\data\\deep\\y.txt", "SAMPLE\\DATA\\Z.TXT"};
  struct Case {
    const char* spec;
    std::set<std::string> selected;
  };
  const Case cases[] = {
      {"SAMPLE\\DATA\\*.*", {"sample\\data\\TABLE.BIN", "Sample\\Data\\notes.txt", "SAMPLE\\DATA\\Z.TXT"}},
      {"sample\\data\\*.txt", {"Sample\\Data\\notes.txt", "SAMPLE\\DATA\\Z.TXT"}},
      {"Sample\\*.*", {"sample\\README"}},
      {"SAMPLE\\DATA\\DEEP\\Y.TXT", {"sample\\data\\deep\\y.txt"}},
      {"SAMPLE\\DAT\\*.*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    clear_selection();
    add_spec(c.spec);
    std::set<std::string> got;
    for (const char* e : stored) {
      set_entry(e);
      if (select_entry() != 0) got.insert(e);
    }
    EXPECT_EQ(got, c.selected);
  }
}

// Every specification that selects an entry is noted, not only the first:
// the run names those that selected nothing.
TEST_F(SelectTest, DuplicatesAreKeptOnceAndTheFirstMatchCounts) {
  add_spec("A.TXT");
  add_spec("A.TXT");
  add_spec(".\\A.TXT");  // selects the same entries but is a different text
  add_spec("*.*");
  ASSERT_EQ(selection_list.count, 3);
  EXPECT_STREQ(selection_list.specs[0], "A.TXT");
  EXPECT_STREQ(selection_list.specs[1], ".\\A.TXT");
  set_entry("A.TXT");
  EXPECT_EQ(select_entry(), 1);
  set_entry("B.TXT");
  EXPECT_EQ(select_entry(), 3);

  clear_selection();
  add_spec("B.*");
  add_spec("*.TXT");
  add_spec("A.TXT");
  set_entry("A.TXT");
  EXPECT_EQ(select_entry(), 2);
  set_entry("C.DOC");
  EXPECT_EQ(select_entry(), 0);
  EXPECT_EQ(selection_list.selected, 0b110u);  // B.* selected nothing
}

TEST_F(SelectTest, TheListHoldsItsOwnCopies) {
  char text[] = "A.TXT";
  add_spec(text);
  text[0] = 'B';
  EXPECT_STREQ(selection_list.specs[0], "A.TXT");
  EXPECT_NE(selection_list.specs[0], text);
}

TEST_F(SelectTest, EmptyNamePartSelectsOnlyAnEmptyBaseName) {
  add_spec("DOC\\");
  set_entry("DOC\\");  // a directory entry stored with its separator
  EXPECT_EQ(select_entry(), 1);
  set_entry("DOC\\A.TXT");
  EXPECT_EQ(select_entry(), 0);
}

TEST_F(SelectTest, OnlyTheFirstDotDotLevelIsDropped) {
  add_spec("..\\..\\A.TXT");
  set_entry("..\\A.TXT");
  EXPECT_EQ(select_entry(), 1);
  set_entry("A.TXT");
  EXPECT_EQ(select_entry(), 0);
  set_entry("DOC\\A.TXT");
  EXPECT_EQ(select_entry(), 0);
}

TEST_F(SelectTest, DirectoryPartMustBeTheWholeStoredDirectory) {
  add_spec("DOC\\A.TXT");
  set_entry("DOC\\A.TXT");
  EXPECT_EQ(select_entry(), 1);
  // Same text, but the stored base_offset says the name starts elsewhere.
  set_entry("DOC\\A.TXT");
  entry.base_offset = 0;
  entry.base_name = entry.path;
  EXPECT_EQ(select_entry(), 0);
  set_entry("X\\DOC\\A.TXT");
  EXPECT_EQ(select_entry(), 0);
  // A base_offset beyond the stored path (the reader then gives an empty
  // base name) is compared without reading past the path.
  clear_selection();
  std::string dir(500, 'D');
  add_spec((dir + "\\").c_str());
  set_entry("DDD");
  entry.base_offset = 501;
  entry.base_name = entry.path + strlen(entry.path);
  EXPECT_EQ(select_entry(), 0);
}

TEST_F(SelectTest, OverlongSpecificationSelectsNothing) {
  std::string spec = "*" + std::string(600, 'X');  // the letters behind '*' would be ignored
  add_spec(spec.c_str());
  add_spec("*");
  set_entry("README");
  EXPECT_EQ(select_entry(), 2);
  EXPECT_TRUE(wildcard_match("README", spec.c_str()));
}

TEST_F(SelectTest, ListBoundEndsTheRun) {
  EXPECT_EXIT(
      {
        // The texts last the run, as the command line's do.
        static std::vector<std::string> texts;
        for (int i = 0; i <= static_cast<int>(kiv::kMaxSpecs); i++) texts.push_back(std::to_string(i));
        for (const std::string& t : texts) add_spec(t.c_str());
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
