// Runs cut short while an entry is written: a full disk (a file-size limit)
// and a break. Neither may leave a partial file, nor touch the file that was
// there before, nor report the entry as OK.
#include <signal.h>

#include "e2e/extract_fixture.h"

namespace extract_e2e {
namespace {

using Files = std::vector<std::string>;

Bytes pattern(size_t size, bool text) {
  Bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = text ? (i % 61 == 60 ? '\n' : static_cast<uint8_t>('a' + i % 26))
                                                : static_cast<uint8_t>(i * 7 + (i >> 9));
  return b;
}

// The write fails part of the way through (the limit lies below the entry's
// size). A text entry goes through a buffer, so its failure may show only
// when the file is flushed; it must still come before the verdict.
TEST(Faults, WriteFailureLeavesNoPartialFile) {
  struct Case {
    const char* name;
    size_t size;
    uint8_t file_type;
    long long limit;
  };
  const Case cases[] = {
      {"BIG.BIN", 200000, kiv::kTypeBinary, 100000},
      {"SMALL.BIN", 3000, kiv::kTypeBinary, 1000},
      {"SMALL.TXT", 3000, kiv::kTypeText, 1000},
      {"BIG.TXT", 100000, kiv::kTypeText, 50000},
  };
  for (const Case& c : cases) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (existing ? " over an existing file" : ""));
      pack::HeaderFields f = entry_fields(c.name);
      f.file_type = c.file_type;
      ArchiveBuilder a;
      a.stored(f, pattern(c.size, c.file_type == kiv::kTypeText)).stored("NEXT.TXT", "never reached");
      SfxRun s(a.finish());
      if (existing) testsupport::write_file(s.at(c.name), std::string("the file as it was"));
      auto r = s.run({"-x", "-i", "-y"}, "", c.limit);
      EXPECT_EQ(r.out, s.head() + extracting(c.name) + "Unstoring     " + size_field(static_cast<long>(c.size)) +
                           "\nCan't write file!  Disk full?\n");
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.term_signal, 0);
      if (existing) {
        EXPECT_EQ(s.files(), Files{c.name});
        EXPECT_EQ(text_of(s.at(c.name)), "the file as it was");
      } else {
        EXPECT_EQ(s.files(), Files{});
      }
    }
  }
}

// A break in the middle of a large entry ends the run at once; the clean-up
// removes what was written of it and leaves an existing file alone.
TEST(Faults, BreakDuringLargeEntry) {
  const size_t size = 64u << 20;
  ArchiveBuilder a;
  a.stored(entry_fields("BIG.BIN"), pattern(size, false)).stored("NEXT.TXT", "never reached");
  SfxRun s(a.finish());
  for (int sig : {SIGINT, SIGTERM}) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE(std::to_string(sig) + (existing ? " over an existing file" : ""));
      testsupport::RunOptions o;
      o.args = {"-x", "-y"};
      o.signal_number = sig;
      o.signal_after = "bytes,    0%";
      auto r = testsupport::run_until_broken([&] {
        remove(s.at("BIG.BIN").c_str());
        remove(s.at("NEXT.TXT").c_str());
        if (existing) testsupport::write_file(s.at("BIG.BIN"), std::string("the file as it was"));
        return s.run_with(o);
      });
      const std::string start = s.head() + extracting("BIG.BIN") + "Unstoring     " +
                                size_field(static_cast<long>(size)) + "   0%\b\b\b\b\b";
      const std::string end = "\nBreak signaled!\n";
      EXPECT_EQ(r.out.substr(0, start.size()), start);
      ASSERT_GE(r.out.size(), end.size());
      EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
      EXPECT_EQ(r.out.find("OK"), std::string::npos);
      EXPECT_EQ(r.exit_code, 1);
      if (existing) {
        EXPECT_EQ(s.files(), Files{"BIG.BIN"});
        EXPECT_EQ(text_of(s.at("BIG.BIN")), "the file as it was");
        remove(s.at("BIG.BIN").c_str());
      } else {
        EXPECT_EQ(s.files(), Files{});
      }
    }
  }
}

}  // namespace
}  // namespace extract_e2e
