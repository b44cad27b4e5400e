// An archive may hold more entries than a 16-bit count reaches: the count
// line and the listing's totals go on counting, the column header is
// printed once, before the first entry only, and folder times are still
// set past the 65,536th folder entry.
#include "e2e/extract_fixture.h"

namespace extract_e2e {
namespace {

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(ManyEntries, CountsGoBeyondSixteenBits) {
  constexpr int kEntries = 66000;  // past 32,767 and 65,536
  ArchiveBuilder a;
  for (int i = 0; i < kEntries; i++) a.stored("F", "x");
  SfxRun s(a.finish());

  auto r = s.run({"-t", "-i"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.substr(r.out.size() - 15), " 66000 file(s)\n");

  r = s.run({"-l"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(count_of(r.out, "Filename "), 1u);
  EXPECT_EQ(count_of(r.out, "\nF            "), static_cast<size_t>(kEntries));
  const std::string totals = "------------ ---------- ---------- -----\n 66000 files      66000      66000 1.000\n";
  ASSERT_GE(r.out.size(), totals.size());
  EXPECT_EQ(r.out.substr(r.out.size() - totals.size()), totals);
}

// Folder entries dated by their Unix items, all naming one folder: each
// extraction dates it again in the closing pass, in archive order, so it
// ends with the last entry's time, the 65,537th's.
TEST(ManyEntries, FolderTimesSetPast65536Folders) {
  constexpr int kFolders = 65537;
  constexpr int64_t kEarlier = 1500000000, kLast = 1600000000;
  ArchiveBuilder a;
  for (int i = 0; i < kFolders; i++) {
    pack::HeaderFields f = entry_fields("D");
    f.file_type = kiv::kTypeDirectory;
    f.extended = {pack::unix_item(0, 0755, i + 1 == kFolders ? kLast : kEarlier, 0)};
    a.stored(f, {});
  }
  SfxRun s(a.finish());
  auto r = s.run({"-x", "-y", "-i"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.substr(r.out.size() - 15), " 65537 file(s)\n");
  EXPECT_EQ(mtime_of(s.at("D")), static_cast<time_t>(kLast));
}

}  // namespace
}  // namespace extract_e2e
