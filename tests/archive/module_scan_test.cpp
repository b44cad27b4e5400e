// The real module finding the archive appended to it: directly behind its
// image, after a gap up to the end of its scan window, not beyond, not when
// run alone, and past a false header id in the gap. Each run lists with a
// specification that selects nothing, so the whole output is the frame of
// the run: banner, archive path, archive date and comment, count line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "archive_test_util.h"
#include "support/archive_writer.h"
#include "support/sfx.h"

namespace {

using archive_test::Bytes;
using testsupport::banner;
using testsupport::run_program;
using testsupport::RunOptions;
using testsupport::TempDir;

Bytes sample_archive() {
  Bytes out;
  testsupport::ArchiveWriter w(out);
  pack::HeaderFields main;
  main.path = "SAMPLE.KIV";
  main.comment = "Found me.\n";
  main.timestamp = 0x1ACF63D6;  // 1993-06-15 12:30:44
  w.main_header(main);
  pack::HeaderFields f;
  f.path = "A.TXT";
  w.add_stored(f, Bytes{'a', '\n'});
  w.end_marker();
  return out;
}

std::string found_output(const std::string& exe, const std::string& name) {
  return banner(name) + "Processing archive: " + exe + "\n" +
         "Archive date      : 1993-06-15 12:30:44\n"
         "Found me.\n"
         "     0 file(s)\n"
         "No entry selected by NOSUCH.FIL\n"
         "\nFound     1 error(s)!\n";
}

std::string fatal_output(const std::string& exe, const std::string& name, const std::string& message) {
  return banner(name) + "Processing archive: " + exe + "\n\n" + message + "\n";
}

testsupport::RunResult list_nothing(const std::string& exe) {
  RunOptions o;
  o.args = {"-l", "NOSUCH.FIL"};
  o.no_stdin = true;
  return run_program(exe, o);
}

TEST(ModuleScan, ArchiveAnywhereInTheWindowBehindTheImage) {
  TempDir dir;
  for (size_t gap : {size_t{0}, size_t{2}, size_t{4096}, static_cast<size_t>(kiv::kScanSpan) - 1}) {
    SCOPED_TRACE(gap);
    std::string exe = testsupport::make_sfx(dir / "sfx.run", sample_archive(), gap);
    auto r = list_nothing(exe);
    EXPECT_EQ(r.exit_code, 1);  // the specification selected nothing
    EXPECT_EQ(r.out, found_output(exe, "sfx.run"));
  }
}

TEST(ModuleScan, ArchiveBeyondTheWindowIsNotFound) {
  TempDir dir;
  std::string exe = testsupport::make_sfx(dir / "far.run", sample_archive(), kiv::kScanSpan);
  auto r = list_nothing(exe);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, fatal_output(exe, "far.run", "Bad archive header"));
}

TEST(ModuleScan, ModuleAloneCannotBeRead) {
  TempDir dir;
  std::string exe = testsupport::make_sfx(dir / "bare.run", Bytes{}, 0);
  auto r = list_nothing(exe);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, fatal_output(exe, "bare.run", "Can't read file!  Damaged file?"));
}

TEST(ModuleScan, FalseHeaderIdInTheGap) {
  // A header id with a claimed basic header that covers the real one, and a
  // doubled first id byte in front of the real header.
  TempDir dir;
  Bytes file = testsupport::module_bytes();
  Bytes gap{0x60, 0xEA, 0x00, 0x01, 'x', 'y', 'z', 0x60};
  file.insert(file.end(), gap.begin(), gap.end());
  Bytes archive_bytes = sample_archive();
  file.insert(file.end(), archive_bytes.begin(), archive_bytes.end());
  file.insert(file.end(), 300, 0);  // room for the false candidate's claimed block
  std::string exe = dir / "gap.run";
  testsupport::write_file(exe, file);
  chmod(exe.c_str(), 0755);
  auto r = list_nothing(exe);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, found_output(exe, "gap.run"));
}

}  // namespace
