// The POSIX file services: the module's own image end, date-time mapping
// and clamping, attributes, and the file operations that extraction relies
// on to keep existing files safe.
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
  long end = plat_image_end(f);
  // The stream itself is untouched: still at its start, nothing buffered.
  EXPECT_EQ(ftell(f), 0);
  fclose(f);
  return end;
}

std::string dos(std::string host) {
  for (char& c : host)
    if (c == '/') c = '\\';
  return host;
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
  const std::string cmd = "strip --strip-all -o '" + (dir / "stripped") + "' '" + testsupport::module_path() +
                          "' 2>/dev/null";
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
  put(0x1C, 0x34, 4);   // e_phoff
  put(0x20, 0x100, 4);  // e_shoff
  put(0x28, 0x34, 2);   // e_ehsize
  put(0x2A, 0x20, 2);   // e_phentsize
  put(0x2C, 1, 2);      // e_phnum
  put(0x2E, 0x28, 2);   // e_shentsize
  put(0x30, 3, 2);      // e_shnum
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
  EXPECT_EQ(plat_read_file_time(dos(path).c_str()), packed);
  const uint32_t other = pack(2001, 2, 3, 4, 5, 6);
  fputc('y', f);  // pending output must not move the time after it is set
  ASSERT_TRUE(plat_set_file_time(f, other));
  fclose(f);
  EXPECT_EQ(plat_read_file_time(dos(path).c_str()), other);
}

TEST(Files, ReadOnlyIsNoWriteBitsAndDirectoriesIgnoreIt) {
  TempDir dir;
  const std::string file = dir / "ro.txt";
  testsupport::write_file(file, std::string("x"));
  chmod(file.c_str(), 0664);
  unsigned attr = 0xFF;
  ASSERT_TRUE(plat_find_first(dos(file).c_str(), 0x17, &attr));
  EXPECT_EQ(attr, 0u);

  // A clear read-only bit (and the bits with no host meaning) change nothing.
  ASSERT_TRUE(plat_set_attributes(dos(file).c_str(), 0x20 | 0x04 | 0x02));
  EXPECT_EQ(mode_of(file), 0664u);

  ASSERT_TRUE(plat_set_attributes(dos(file).c_str(), 0x21));
  EXPECT_EQ(mode_of(file), 0444u);
  ASSERT_TRUE(plat_find_first(dos(file).c_str(), 0x17, &attr));
  EXPECT_EQ(attr, 0x01u);
  EXPECT_FALSE(plat_may_replace(dos(file).c_str()));  // even for a user the host lets write

  const std::string sub = dir / "sub";
  ASSERT_TRUE(plat_make_dir(dos(sub).c_str()));
  ASSERT_TRUE(plat_set_attributes(dos(sub).c_str(), 0x01));
  EXPECT_EQ(mode_of(sub) & 0200, 0200u);
  ASSERT_TRUE(plat_find_first(dos(sub).c_str(), 0x17, &attr));
  EXPECT_EQ(attr, 0x10u);

  EXPECT_FALSE(plat_find_first(dos(dir / "none").c_str(), 0x17, &attr));
  EXPECT_FALSE(plat_set_attributes(dos(dir / "none").c_str(), 0x01));
}

TEST(Files, ExistenceDirectoriesAndReplacement) {
  TempDir dir;
  const std::string file = dir / "a.bin";
  testsupport::write_file(file, std::string("abc"));
  const std::string sub = dir / "d";

  mode_t old_mask = umask(022);
  EXPECT_TRUE(plat_make_dir(dos(sub).c_str()));
  umask(old_mask);
  EXPECT_EQ(mode_of(sub), 0755u);
  EXPECT_FALSE(plat_make_dir(dos(sub).c_str()));  // already there

  EXPECT_TRUE(plat_is_directory(dos(sub).c_str()));
  EXPECT_FALSE(plat_is_directory(dos(file).c_str()));

  EXPECT_TRUE(plat_may_replace(dos(file).c_str()));
  EXPECT_TRUE(plat_may_replace(dos(dir / "new.bin").c_str()));
  EXPECT_FALSE(plat_may_replace(dos(sub).c_str()));

  EXPECT_TRUE(plat_rename(dos(file).c_str(), dos(sub + "/b.bin").c_str()));
  EXPECT_FALSE(testsupport::file_exists(file));
  EXPECT_EQ(testsupport::read_file(sub + "/b.bin"), Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(plat_remove(dos(sub + "/b.bin").c_str()), 0);
  EXPECT_NE(plat_remove(dos(sub + "/b.bin").c_str()), 0);
}

// The probe tells "nothing there, a file may be made" apart from a name
// that cannot be looked up, which must not count as free to write: a link
// that loops, or a path through a file.
TEST(Files, ProbeSeparatesAbsentFromUnreachable) {
  TempDir dir;
  const std::string file = dir / "a.bin";
  testsupport::write_file(file, std::string("abc"));
  mkdir((dir / "d").c_str(), 0755);
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  const struct {
    std::string path;
    int want;
  } cases[] = {
      {file, 1},           {dir / "d", 1},           {dir / "none", 0}, {dir / "none/x.bin", 0},
      {dir / "dangling", 0}, {dir / "a.bin/x.bin", -1}, {dir / "loop", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(plat_probe(dos(c.path).c_str()), c.want) << c.path;
    // Absent is what replacement allows.
    if (c.want != 1) {
      EXPECT_EQ(plat_may_replace(dos(c.path).c_str()), c.want == 0) << c.path;
    }
  }
}

TEST(Files, TemporaryFileIsNewAndBesideItsDestination) {
  TempDir dir;
  mkdir((dir / "out").c_str(), 0755);
  const std::string dest = dos(dir / "out/file.txt");
  char name[512];
  mode_t old_mask = umask(027);
  FILE* a = plat_create_temp(dest.c_str(), name, sizeof name);
  umask(old_mask);
  ASSERT_NE(a, nullptr);
  const std::string prefix = dos(dir / "out/.vuvodo-");
  EXPECT_EQ(std::string(name).substr(0, prefix.size()), prefix);
  EXPECT_EQ(strlen(name), prefix.size() + 6);
  std::string host = name;
  for (char& c : host)
    if (c == '\\') c = '/';
  EXPECT_EQ(mode_of(host), 0640u);  // as any new file, not private to the run

  char second[512];
  FILE* b = plat_create_temp(dest.c_str(), second, sizeof second);
  ASSERT_NE(b, nullptr);
  EXPECT_STRNE(name, second);
  fputs("data", a);
  fclose(a);
  fclose(b);
  EXPECT_EQ(testsupport::read_file(host), Bytes({'d', 'a', 't', 'a'}));

  // A destination in a missing directory gets none.
  EXPECT_EQ(plat_create_temp(dos(dir / "missing/f").c_str(), name, sizeof name), nullptr);
}

TEST(Files, TemporaryNameStaysWithinTheLongestPath) {
  TempDir dir;
  // A directory path of exactly 500 characters: the usual name would make
  // 515, so the shorter one (".XXXXXX", 508 with the separator) is taken.
  std::string deep = dir.path();
  while (deep.size() < 500) {
    size_t part = std::min<size_t>(200, 500 - deep.size() - 1);
    deep.push_back('/');
    deep.append(part, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
  }
  ASSERT_EQ(deep.size(), 500u);
  const std::string dest = dos(deep + "/f");
  char name[600];
  FILE* f = plat_create_temp(dest.c_str(), name, sizeof name);
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(strlen(name), 508u);
  EXPECT_EQ(std::string(name).substr(0, 502), dos(deep + "/."));
  // One character less room than that: refused, never overrun.
  EXPECT_EQ(plat_create_temp(dest.c_str(), name, 508), nullptr);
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
