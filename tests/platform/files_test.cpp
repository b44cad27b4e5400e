// The POSIX file services: the module's own image end, date-time mapping
// and clamping, attributes, and the file operations that extraction relies
// on to keep existing files safe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "support/sfx.h"

using testsupport::Bytes;
using testsupport::TempDir;

namespace {

long image_end_of(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  if (!f) return -2;
  long limit = 0;
  long end = plat_image_end(f, &limit);
  // The stream itself is untouched: still at its start, nothing buffered.
  EXPECT_EQ(ftell(f), 0);
  EXPECT_EQ(limit, LONG_MAX) << "an ELF image bounds no archive";
  fclose(f);
  return end;
}

std::string text_of(const std::string& path) {
  Bytes b = testsupport::read_file(path);
  return std::string(b.begin(), b.end());
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs a test body under a fixed time zone and restores the previous one.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

constexpr uint32_t pack(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  return (y - 1980) << 25 | mo << 21 | d << 16 | h << 11 | mi << 5 | s / 2;
}

}  // namespace

TEST(ImageEnd, IsTheSizeOfTheModuleAsBuiltAndIgnoresAppendedBytes) {
  const Bytes module = testsupport::module_bytes();
  EXPECT_EQ(image_end_of(testsupport::module_path()), static_cast<long>(module.size()));

  TempDir dir;
  Bytes appended = module;
  appended.insert(appended.end(), 5000, 0x60);
  testsupport::write_file(dir / "sfx", appended);
  EXPECT_EQ(image_end_of(dir / "sfx"), static_cast<long>(module.size()));
}

TEST(ImageEnd, IsTheSizeOfAStrippedModule) {
  TempDir dir;
  const std::string cmd =
      "strip --strip-all -o '" + (dir / "stripped") + "' '" + testsupport::module_path() + "' 2>/dev/null";
  if (system(cmd.c_str()) != 0) GTEST_SKIP() << "no strip on this machine";
  EXPECT_EQ(image_end_of(dir / "stripped"), static_cast<long>(testsupport::read_file(dir / "stripped").size()));
}

TEST(ImageEnd, UnreadableHeadersGiveMinusOne) {
  TempDir dir;
  testsupport::write_file(dir / "text", std::string("not an executable at all, just some words here"));
  EXPECT_EQ(image_end_of(dir / "text"), -1);

  // An ELF file cut inside its program headers.
  Bytes module = testsupport::module_bytes();
  module.resize(80);
  testsupport::write_file(dir / "cut", module);
  EXPECT_EQ(image_end_of(dir / "cut"), -1);

  // Big-endian ELF is not this host's.
  module = testsupport::module_bytes();
  module[5] = 2;
  testsupport::write_file(dir / "be", module);
  EXPECT_EQ(image_end_of(dir / "be"), -1);
}

// A 32-bit ELF file, laid out by hand: the end is the furthest of the file
// header, a program header's file range, the section table and a section's
// contents; a NOBITS section takes no room in the file.
TEST(ImageEnd, ReadsThirtyTwoBitHeaders) {
  Bytes elf(0x400, 0);
  auto put = [&](size_t at, uint32_t v, int width) {
    for (int i = 0; i < width; i++) elf[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  elf[0] = 0x7F, elf[1] = 'E', elf[2] = 'L', elf[3] = 'F', elf[4] = 1, elf[5] = 1;
  put(0x1C, 0x34, 4);          // e_phoff
  put(0x20, 0x100, 4);         // e_shoff
  put(0x28, 0x34, 2);          // e_ehsize
  put(0x2A, 0x20, 2);          // e_phentsize
  put(0x2C, 1, 2);             // e_phnum
  put(0x2E, 0x28, 2);          // e_shentsize
  put(0x30, 3, 2);             // e_shnum
  put(0x34 + 0x04, 0x40, 4);   // p_offset
  put(0x34 + 0x10, 0x1C0, 4);  // p_filesz: to 0x200
  put(0x128 + 0x04, 1, 4);     // section 1: PROGBITS
  put(0x128 + 0x10, 0x300, 4);
  put(0x128 + 0x14, 0x20, 4);  // to 0x320
  put(0x150 + 0x04, 8, 4);     // section 2: NOBITS, far out
  put(0x150 + 0x10, 0x3F0, 4);
  put(0x150 + 0x14, 0x1000, 4);
  TempDir dir;
  testsupport::write_file(dir / "elf32", elf);
  EXPECT_EQ(image_end_of(dir / "elf32"), 0x320);
  put(0x34 + 0x10, 0x3C0, 4);  // now the program header reaches furthest
  testsupport::write_file(dir / "elf32b", elf);
  EXPECT_EQ(image_end_of(dir / "elf32b"), 0x400);
}

TEST(PackedTime, RoundTripsThroughLocalTime) {
  for (const char* tz : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
    TimeZone zone(tz);
    for (uint32_t packed : {pack(1980, 1, 1, 0, 0, 0), pack(1993, 6, 15, 12, 30, 44), pack(2020, 2, 29, 23, 59, 58),
                            pack(2024, 7, 1, 2, 30, 0), pack(2107, 12, 31, 23, 59, 58)}) {
      long long t = plat_packed_to_time(packed);
      EXPECT_EQ(plat_time_to_packed(t), packed) << tz << " " << std::hex << packed;
      // Odd seconds are rounded down to the two-second step.
      EXPECT_EQ(plat_time_to_packed(t + 1), packed) << tz << " " << std::hex << packed;
    }
  }
}

TEST(PackedTime, IsLocalTimeAndClampsToTheRangeOfThePackedForm) {
  TimeZone zone("UTC0");
  const uint32_t lowest = pack(1980, 1, 1, 0, 0, 0);
  const uint32_t highest = pack(2107, 12, 31, 23, 59, 58);
  EXPECT_EQ(plat_time_to_packed(315532800), lowest);
  EXPECT_EQ(plat_packed_to_time(lowest), 315532800);
  EXPECT_EQ(plat_time_to_packed(315532799), lowest);  // the last second of 1979
  EXPECT_EQ(plat_time_to_packed(0), lowest);
  EXPECT_EQ(plat_time_to_packed(-5000000000LL), lowest);
  EXPECT_EQ(plat_time_to_packed(LLONG_MIN), lowest);
  EXPECT_EQ(plat_time_to_packed(4354819198LL), highest);
  EXPECT_EQ(plat_time_to_packed(4354819199LL), highest);  // 23:59:59 rounds down
  EXPECT_EQ(plat_time_to_packed(4354819200LL), highest);  // 2108
  EXPECT_EQ(plat_time_to_packed(LLONG_MAX), highest);

  TimeZone east("XXX-2");  // two hours ahead of UTC
  EXPECT_EQ(plat_time_to_packed(315532800), pack(1980, 1, 1, 2, 0, 0));
}

TEST(Files, TimesOfAnOpenFile) {
  TempDir dir;
  const std::string path = dir / "f.txt";
  testsupport::write_file(path, std::string("x"));
  const uint32_t packed = pack(1999, 12, 31, 23, 58, 10);
  FILE* f = fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(plat_set_file_time(f, packed));
  EXPECT_EQ(plat_read_file_time(AT_FDCWD, path.c_str()), packed);
  const uint32_t other = pack(2001, 2, 3, 4, 5, 6);
  fputc('y', f);  // pending output must not move the time after it is set
  ASSERT_TRUE(plat_set_file_time(f, other));
  fclose(f);
  EXPECT_EQ(plat_read_file_time(AT_FDCWD, path.c_str()), other);
}

// A folder on the way is opened only as what it is: a link is reported and
// never followed unless asked, a file is no folder, and a missing one is
// made only when asked (one that is there already counts as opened, one
// made by the call as made).
TEST(Folders, OpenedOneNameAtATime) {
  TempDir dir;
  mkdir((dir / "d").c_str(), 0755);
  testsupport::write_file(dir / "f", std::string("x"));
  ASSERT_EQ(symlink("d", (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangle").c_str()), 0);
  size_t skip = 9;
  PlatFolder root = plat_open_start(dir.path().c_str(), &skip);
  ASSERT_GE(root, 0);
  EXPECT_EQ(skip, 1u);
  PlatFolder top = kNoFolder;
  ASSERT_EQ(plat_open_folder(root, dir.path().c_str() + 1, kFolderFollow, &top), kFolderOpened);
  plat_close_folder(root);
  EXPECT_EQ(plat_open_start("rel\\x", &skip), AT_FDCWD);
  EXPECT_EQ(skip, 0u);

  const struct {
    const char* name;
    unsigned how;
    PlatFolderResult want;
  } cases[] = {
      {"d", 0, kFolderOpened},
      {"d", kFolderMake, kFolderOpened},
      {"f", kFolderMake, kFolderNotThere},
      {"link", 0, kFolderIsLink},
      {"link", kFolderMake, kFolderIsLink},
      {"link", kFolderFollow, kFolderOpened},
      {"dangle", kFolderMake, kFolderIsLink},
      {"dangle", kFolderMake | kFolderFollow, kFolderFailed},
      {"m", 0, kFolderMissing},
      {"m", kFolderMake, kFolderMade},
      {"m", kFolderMake, kFolderOpened},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.how));
    PlatFolder out = kNoFolder;
    EXPECT_EQ(plat_open_folder(top, c.name, c.how, &out), c.want);
    EXPECT_EQ(out >= 0, c.want == kFolderOpened || c.want == kFolderMade);
    plat_close_folder(out);
  }
  // Nothing was made where the dangling link points.
  EXPECT_FALSE(testsupport::file_exists(dir / "nowhere"));
  struct stat st;
  EXPECT_TRUE(stat((dir / "m").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  plat_close_folder(top);
}

TEST(Folders, WhatStandsAtAName) {
  TempDir dir;
  mkdir((dir / "d").c_str(), 0755);
  testsupport::write_file(dir / "f", std::string("x"));
  testsupport::write_file(dir / "ro", std::string("x"));
  chmod((dir / "ro").c_str(), 0444);
  mkfifo((dir / "fifo").c_str(), 0644);
  ASSERT_EQ(symlink("d", (dir / "to_d").c_str()), 0);
  ASSERT_EQ(symlink("f", (dir / "to_f").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangle").c_str()), 0);
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  PlatFolder top = kNoFolder;
  ASSERT_EQ(plat_open_folder(AT_FDCWD, dir.path().c_str(), kFolderFollow, &top), kFolderOpened);
  const struct {
    const char* name;
    PlatLookup want;
  } cases[] = {
      {"none", kNothingThere}, {"f", kReplaceable},    {"to_f", kReplaceable}, {"dangle", kReplaceable},
      {"d", kFolderThere},     {"to_d", kFolderThere}, {"ro", kKeep},          {"fifo", kKeep},
      {"loop", kKeep},
  };
  for (const auto& c : cases) EXPECT_EQ(plat_lookup(top, c.name), c.want) << c.name;
  plat_close_folder(top);
}

// The temporary file is private until its data is in; its final mode is a
// new file's (or the replaced file's), read-only taking the write bits.
// Placing without replacing never takes a name that anything holds, a link
// to nothing included; replacing puts the file over a link, not through it.
TEST(Folders, TemporaryFilesArePrivateAndPlacedWithoutReplacing) {
  TempDir dir;
  PlatFolder top = kNoFolder;
  ASSERT_EQ(plat_open_folder(AT_FDCWD, dir.path().c_str(), kFolderFollow, &top), kFolderOpened);
  testsupport::write_file(dir / "private", std::string("old"));
  chmod((dir / "private").c_str(), 0600);
  testsupport::write_file(dir / "target", std::string("target"));
  ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangle").c_str()), 0);

  const mode_t old_mask = umask(022);
  char name[16], second[16];
  FILE* a = plat_create_temp(top, name, sizeof name);
  FILE* b = plat_create_temp(top, second, sizeof second);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(name).substr(0, 8), ".vuvodo-");
  EXPECT_EQ(strlen(name), 14u);
  EXPECT_STRNE(name, second);
  EXPECT_EQ(mode_of(dir / name), 0600u);
  EXPECT_EQ(plat_create_temp(top, name, 14), nullptr);  // no room for the name: refused, never overrun
  a = (fclose(a), fopen((dir / second).c_str(), "r"));  // any open file will do for the modes
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(plat_set_file_mode(a, top, "none", 0x20));
  EXPECT_EQ(mode_of(dir / second), 0644u);
  EXPECT_TRUE(plat_set_file_mode(a, top, "none", 0x21));
  EXPECT_EQ(mode_of(dir / second), 0444u);
  EXPECT_TRUE(plat_set_file_mode(a, top, "private", 0));
  EXPECT_EQ(mode_of(dir / second), 0600u);
  umask(old_mask);
  fclose(a);
  fputs("new", b);
  fclose(b);

  for (const char* taken : {"private", "dangle", "link"}) {
    EXPECT_EQ(plat_place(top, second, taken, false), 0) << taken;
  }
  EXPECT_EQ(plat_place(top, second, "fresh", false), 1);
  EXPECT_EQ(plat_place(top, "fresh", "link", true), 1);
  EXPECT_EQ(plat_place(top, "none", "other", true), -1);
  EXPECT_EQ(text_of(dir / "link"), "new");
  EXPECT_EQ(text_of(dir / "target"), "target");
  EXPECT_EQ(text_of(dir / "private"), "old");
  EXPECT_TRUE(plat_remove_at(top, name));
  EXPECT_FALSE(plat_remove_at(top, name));
  EXPECT_EQ(testsupport::list_tree(dir.path()), (std::vector<std::string>{"dangle", "link", "private", "target"}));
  plat_close_folder(top);
}

TEST(OwnPath, IsTheRunningImage) {
  char buf[512];
  ASSERT_TRUE(plat_own_path(buf, sizeof buf, "ignored"));
  char expected[512];
  ssize_t n = readlink("/proc/self/exe", expected, sizeof expected - 1);
  ASSERT_GT(n, 0);
  expected[n] = 0;
  EXPECT_STREQ(buf, expected);
  // A buffer too small for the image's path falls back to argv[0].
  char small[4];
  EXPECT_TRUE(plat_own_path(small, sizeof small, "ab"));
  EXPECT_STREQ(small, "ab");
  EXPECT_FALSE(plat_own_path(small, sizeof small, "abcd"));
  // Too small for the image's path but not for the link to it: the link,
  // which opens nothing but the running image.
  char medium[16];
  ASSERT_GT(n, 16);
  EXPECT_TRUE(plat_own_path(medium, sizeof medium, "ab"));
  EXPECT_STREQ(medium, "/proc/self/exe");
}
