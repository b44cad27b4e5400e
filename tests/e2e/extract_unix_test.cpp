// Link entries from archives made byte by byte: which targets the module
// makes links of (relative ones that stay inside the destination, read
// lexically from the link's own folder) and which it refuses like a ".."
// path; and the overwrite rules at a link's name.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "extract_fixture.h"

namespace {

using namespace extract_e2e;

// A link entry: its data is the target, its Unix item says it is a link.
pack::HeaderFields link_fields(const std::string& path, const std::string& target) {
  pack::HeaderFields f = entry_fields(path);
  f.extended = {pack::unix_item(kiv::kUnixFlagLink, 0777, 1234567890, 500, target)};
  return f;
}

std::string link_target(const std::string& path) {
  char buf[4096] = {};
  return readlink(path.c_str(), buf, sizeof buf - 1) < 0 ? std::string("(no link)") : std::string(buf);
}

TEST(UnixLinks, MadeOnlyWhenTheyStayInside) {
  struct Case {
    std::string path, target;
    bool made;
  };
  const Case cases[] = {
      {"L", "A.TXT", true},
      {"D\\L", "../A.TXT", true},
      {"D\\L", "./x/./y", true},
      {"L", ".", true},
      {"\\D\\E\\L", "../../L2", true},  // the root is dropped like any path's
      {"L", "/etc/passwd", false},      // absolute
      {"L", "..", false},
      {"D\\L", "../../A", false},
      {"D\\L", "X/../../A.TXT", false},  // climbs back after a name, which may be a link
      {"D\\L", "X/..", false},
      {"D\\.\\L", "../../A", false},  // "." is no folder
      {"D\\\\L", "../../A", false},   // nor is an empty component
      {"L", "D\\..\\..\\A", false},   // a backslash separates as well
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " -> " + c.target);
    ArchiveBuilder a;
    a.stored(link_fields(c.path, c.target), bytes_of(c.target));
    SfxRun s(a.finish());
    auto r = s.run({"-x", "-y", "-i"});
    if (c.made) {
      const std::string dest = c.path[0] == '\\' ? c.path.substr(1) : c.path;
      EXPECT_EQ(r.out, s.head() + (dest == c.path ? extracting(c.path) : extracting(c.path, dest)) +
                           unstoring_ok(static_cast<long>(c.target.size())) + count_line(1));
      EXPECT_EQ(r.exit_code, 0);
      std::string host = dest;
      for (char& ch : host) ch = ch == '\\' ? '/' : ch;
      EXPECT_EQ(link_target(s.at(host)), c.target);
      struct stat st {};
      ASSERT_EQ(lstat(s.at(host).c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
      EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    } else {
      EXPECT_EQ(r.out, s.head() + pad12(c.path) + " is outside the destination, Skipped " + c.path + "\n" +
                           count_line(0) + errors_line(1));
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(s.files(), std::vector<std::string>{});
    }
  }
}

// The overwrite rules apply at the link's name: a file there is replaced
// (not written through) when the user says so, kept when not; a folder
// there cannot be replaced. Links come after the files and folders of the
// run, even where the archive lists them first.
TEST(UnixLinks, OverwriteRulesAtTheLinksName) {
  ArchiveBuilder a;
  a.stored(link_fields("FILE.LNK", "A.TXT"), bytes_of("A.TXT"))
      .stored(link_fields("DIR.LNK", "A.TXT"), bytes_of("A.TXT"))
      .stored(link_fields("KEPT.LNK", "A.TXT"), bytes_of("A.TXT"))
      .stored("A.TXT", "a");
  SfxRun s(a.finish());
  testsupport::write_file(s.at("FILE.LNK"), std::string("old file"));
  testsupport::write_file(s.at("KEPT.LNK"), std::string("kept"));
  set_mtime(s.at("FILE.LNK"), pack_time(1990, 1, 1, 0, 0, 0));
  set_mtime(s.at("KEPT.LNK"), pack_time(1990, 1, 1, 0, 0, 0));
  mkdir(s.at("DIR.LNK").c_str(), 0755);
  auto r = s.run({"-x", "-i"}, "y\ny\nn\n");
  EXPECT_EQ(r.out, s.head() + extracting("A.TXT") + unstoring_ok(1) + "FILE.LNK     exists, Overwrite? " +
                       extracting("FILE.LNK") + unstoring_ok(5) +
                       "DIR.LNK      exists, Overwrite? Can't open DIR.LNK\nSkipped DIR.LNK\n" +
                       "KEPT.LNK     exists, Overwrite? Skipped KEPT.LNK\n" + count_line(2) + errors_line(1));
  EXPECT_EQ(link_target(s.at("FILE.LNK")), "A.TXT");
  EXPECT_EQ(text_of(s.at("A.TXT")), "a");
  EXPECT_EQ(text_of(s.at("KEPT.LNK")), "kept");
  struct stat st {};
  EXPECT_EQ(lstat(s.at("DIR.LNK").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(s.files(), (std::vector<std::string>{"A.TXT", "DIR.LNK/", "FILE.LNK", "KEPT.LNK"}));
}

// Files take the item's permission bits less the umask, but never set-id,
// set-gid or sticky bits, and the DOS read-only bit still takes every write
// bit away; the item's time holds to the nanosecond.
TEST(UnixModes, ItemModeLessUmaskWithoutSpecialBitsAndReadOnlyWins) {
  struct Case {
    const char* name;
    uint16_t mode;
    uint16_t attributes;
    mode_t want;  // before the umask
  };
  const Case cases[] = {
      {"TOOL", 06755, 0, 0755},
      {"STICKY", 01777, 0, 0777},
      {"PRIVATE", 0600, 0, 0600},
      {"RO", 0664, kiv::kAttrReadOnly, 0444},
  };
  ArchiveBuilder a;
  for (const Case& c : cases) {
    pack::HeaderFields f = entry_fields(c.name);
    f.attributes = c.attributes;
    f.extended = {pack::unix_item(0, c.mode, 1700000001, 250000000)};
    a.stored(f, bytes_of(c.name));
  }
  SfxRun s(a.finish());
  auto r = s.run({"-x", "-y", "-i"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  mode_t mask = umask(0);
  umask(mask);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    ASSERT_EQ(lstat(s.at(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want & ~mask);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000001);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
    EXPECT_EQ(text_of(s.at(c.name)), c.name);
  }
}

// Nanoseconds name a part of a second: an item with a second or more there
// is damaged like any that does not hold together, and the entry comes out
// as a plain DOS entry (its DOS time, the default mode), with the error
// counted; nothing of the item is half applied.
TEST(UnixModes, NanosecondsOfASecondOrMoreMakeTheItemDamaged) {
  struct Case {
    const char* name;
    uint32_t nanos;
    bool damaged;
  };
  const Case cases[] = {
      {"LAST", 999999999, false},
      {"SECOND", 1000000000, true},
      {"ALL", 0xFFFFFFFF, true},
  };
  ArchiveBuilder a;
  for (const Case& c : cases) {
    pack::HeaderFields f = entry_fields(c.name);
    f.extended = {pack::unix_item(0, 0700, 1700000001, c.nanos)};
    a.stored(f, bytes_of(c.name));
  }
  SfxRun s(a.finish());
  auto r = s.run({"-x", "-y", "-i"});
  std::string want = s.head();
  for (const Case& c : cases) {
    if (c.damaged) want += std::string("Damaged extended header in ") + c.name + "\n";
    want += extracting(c.name) + unstoring_ok(static_cast<long>(strlen(c.name)));
  }
  EXPECT_EQ(r.out, want + count_line(3) + errors_line(2));
  EXPECT_EQ(r.exit_code, 1);
  mode_t mask = umask(0);
  umask(mask);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    ASSERT_EQ(lstat(s.at(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.damaged ? created_mode() : 0700 & ~mask);
    EXPECT_EQ(st.st_mtim.tv_sec, c.damaged ? time_of_packed(kEntryTime) : 1700000001);
    EXPECT_EQ(st.st_mtim.tv_nsec, c.damaged ? 0 : 999999999);
  }
}

// Folders get their permission bits once everything in them is written, as
// their times, less the umask and never set-id, set-gid or sticky; the
// owner's read, write and search bits always stay, so that even a folder
// packed 0555 or 0000 is filled, extracted into again and removed.
TEST(UnixModes, FoldersGetTheirModesAfterTheirContents) {
  const struct {
    const char* name;
    uint16_t mode;
    mode_t want;  // before the umask; the owner's bits are added after it
  } cases[] = {
      {"PRIVATE", 0700, 0700}, {"GROUP", 0750, 0750},   {"READONLY", 0555, 0755}, {"NONE", 0000, 0700},
      {"SETGID", 02775, 0775}, {"STICKY", 01777, 0777}, {"OPEN", 0777, 0777},
  };
  ArchiveBuilder a;
  for (const auto& c : cases) {
    pack::HeaderFields d = entry_fields(c.name);
    d.file_type = kiv::kTypeDirectory;
    d.extended = {pack::unix_item(0, c.mode, 1600000000, 0)};
    a.stored(d, {});
    pack::HeaderFields f = entry_fields(std::string(c.name) + "\\IN.TXT");
    f.extended = {pack::unix_item(0, 0644, 1600000001, 0)};
    a.stored(f, bytes_of(c.name));
  }
  SfxRun s(a.finish());
  mode_t mask = umask(0);
  umask(mask);
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run == 0 ? "first run" : "again, over the same tree");
    auto r = s.run({"-x", "-y", "-i"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out.find("Can't"), std::string::npos) << r.out;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      struct stat st {};
      ASSERT_EQ(lstat(s.at(c.name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, (c.want & ~mask) | 0700);
      EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
      EXPECT_EQ(text_of(s.at(std::string(c.name) + "/IN.TXT")), c.name);
    }
  }
}

// A folder packed private is private from the moment it is made: while the
// file inside it is still being written, nobody else may open it.
TEST(UnixModes, APrivateFolderIsPrivateWhileItIsFilled) {
  ArchiveBuilder a;
  pack::HeaderFields d = entry_fields("PRIVATE");
  d.file_type = kiv::kTypeDirectory;
  d.extended = {pack::unix_item(0, 0700, 1600000000, 0)};
  a.stored(d, {});
  pack::HeaderFields f = entry_fields("PRIVATE\\IN.TXT");
  f.extended = {pack::unix_item(0, 0600, 1600000001, 0)};
  a.stored(f, bytes_of("secret"));
  SfxRun s(a.finish());
  testsupport::RunOptions o;
  o.args = {"-x", "-y"};
  mode_t while_written = 0;
  // The module's first write is the progress of IN.TXT's data, in a folder
  // made before it.
  o.hold_until = [&] { return testsupport::file_exists(s.at("PRIVATE")); };
  o.on_hold = [&] { while_written = mode_of(s.at("PRIVATE")); };
  auto r = s.run_with(o);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(while_written, 0700u);
  EXPECT_EQ(mode_of(s.at("PRIVATE")), 0700u);
  EXPECT_EQ(text_of(s.at("PRIVATE/IN.TXT")), "secret");
}

}  // namespace
