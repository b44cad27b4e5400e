// ctest runs the end-to-end cases a second time through unkiv
// (testsupport::run_sfx). A file without execute permission cannot be run,
// only read, so when the cases run through unkiv both runners must still
// list and extract it: that shows their runs really go through unkiv, and
// do not quietly run the module again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e/extract_fixture.h"
#include "e2e/front_fixture.h"

namespace {

TEST(ThroughUnkiv, BothRunnersReadAFileThatCannotRun) {
  if (!testsupport::through_unkiv()) GTEST_SKIP() << "the cases run the module directly here";

  front_e2e::SfxRun listed(front_e2e::archive_of({}));
  ASSERT_EQ(chmod(listed.exe().c_str(), 0644), 0);
  testsupport::RunResult l = listed.run({"-l"});
  EXPECT_EQ(l.exit_code, 0);
  EXPECT_EQ(l.out, listed.head() + "     0 file(s)\n");

  extract_e2e::ArchiveBuilder a;
  extract_e2e::SfxRun extracted(a.stored("A.TXT", "text").finish());
  ASSERT_EQ(chmod((extracted.root() + "/bin/setup").c_str(), 0644), 0);
  testsupport::RunResult x = extracted.run({"-x", "-i"});
  EXPECT_EQ(x.exit_code, 0) << x.out;
  EXPECT_EQ(extracted.files(), std::vector<std::string>{"A.TXT"});
}

}  // namespace
