// Destinations that are symbolic links or FIFOs, and files deep in
// directories that the run makes or finds: the one look-up of the
// destination has to tell a free name (nothing there, or a link to nothing)
// from one that cannot be looked up at all (a link that loops), and the
// directory walk has to make exactly what is missing.
#include <sys/stat.h>
#include <unistd.h>

#include "extract_fixture.h"

namespace {

using namespace extract_e2e;
using Files = std::vector<std::string>;

bool is_link(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(Links, LoopingLinkIsNotReplacedAndADanglingOneIs) {
  ArchiveBuilder a;
  a.stored("LOOP.TXT", "loop").stored("DANGLE.TXT", "dangle").stored("NEW.TXT", "new");
  SfxRun s(a.finish());
  ASSERT_EQ(symlink("LOOP.TXT", s.at("LOOP.TXT").c_str()), 0);
  ASSERT_EQ(symlink("NOWHERE", s.at("DANGLE.TXT").c_str()), 0);
  auto r = s.run({"-x", "-i", "-y"});
  EXPECT_EQ(r.out, s.head() + "Can't open LOOP.TXT\nSkipped LOOP.TXT\n" + extracting("DANGLE.TXT") + unstoring_ok(6) +
                       extracting("NEW.TXT") + unstoring_ok(3) + count_line(2) + errors_line(1));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(is_link(s.at("LOOP.TXT")));
  // The link itself is replaced; nothing is made where it pointed.
  EXPECT_FALSE(is_link(s.at("DANGLE.TXT")));
  EXPECT_EQ(text_of(s.at("DANGLE.TXT")), "dangle");
  EXPECT_FALSE(testsupport::file_exists(s.at("NOWHERE")));
  EXPECT_EQ(text_of(s.at("NEW.TXT")), "new");
}

// A FIFO where a file is to go: the date check opens the destination, and
// must not wait there for a writer; the FIFO is not replaced.
TEST(Links, FifoAtTheDestinationIsNotWaitedOn) {
  ArchiveBuilder a;
  a.stored("PIPE.TXT", "pipe").stored("NEW.TXT", "new");
  SfxRun s(a.finish());
  ASSERT_EQ(mkfifo(s.at("PIPE.TXT").c_str(), 0644), 0);
  testsupport::RunOptions o;
  o.args = {"-x", "-i", "-y"};
  o.timeout_seconds = 20;
  auto r = s.run_with(o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, s.head() + "Can't open PIPE.TXT\nSkipped PIPE.TXT\n" + extracting("NEW.TXT") + unstoring_ok(3) +
                       count_line(1) + errors_line(1));
  EXPECT_EQ(r.exit_code, 1);
  struct stat st {};
  EXPECT_EQ(lstat(s.at("PIPE.TXT").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(text_of(s.at("NEW.TXT")), "new");
}

// Files whose directories are there already, made by an earlier entry, or
// missing at several levels, one after another in the same run; and one
// whose directory has been taken by a file.
TEST(Links, DeepDestinationsMakeOnlyWhatIsMissing) {
  ArchiveBuilder a;
  a.stored("A\\B\\C\\ONE.TXT", "1")
      .stored("A\\B\\C\\TWO.TXT", "22")
      .stored("A\\B\\D\\E\\THREE.TXT", "333")
      .stored("A\\X\\FOUR.TXT", "4444")
      .stored("OLD\\FIVE.TXT", "5");
  SfxRun s(a.finish());
  mkdir(s.at("OLD").c_str(), 0755);
  mkdir(s.at("A").c_str(), 0755);
  testsupport::write_file(s.at("A/X"), std::string("a file"));
  auto r = s.run({"-x", "-i", "-y"});
  EXPECT_EQ(r.out, s.head() + extracting("A\\B\\C\\ONE.TXT") + unstoring_ok(1) + extracting("A\\B\\C\\TWO.TXT") +
                       unstoring_ok(2) + extracting("A\\B\\D\\E\\THREE.TXT") + unstoring_ok(3) +
                       "Can't make directory A\\X\\FOUR.TXT\nCan't open A\\X\\FOUR.TXT\nSkipped A\\X\\FOUR.TXT\n" +
                       extracting("OLD\\FIVE.TXT") + unstoring_ok(1) + count_line(4) + errors_line(1));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(s.files(), (Files{"A/", "A/B/", "A/B/C/", "A/B/C/ONE.TXT", "A/B/C/TWO.TXT", "A/B/D/", "A/B/D/E/",
                              "A/B/D/E/THREE.TXT", "A/X", "OLD/", "OLD/FIVE.TXT"}));
  EXPECT_EQ(text_of(s.at("A/B/D/E/THREE.TXT")), "333");
}

}  // namespace
