// Files of 2 GiB and more, end to end: sparse files (made with ftruncate,
// a few marked bytes written into them, so the test costs little disk) are
// packed by kivpack, then listed, tested and extracted by the module as a
// user runs it, by unkiv, and by the modules of the other targets. kivpack
// keeps the holes of what it stores, so the -0 archive of a 5 GiB file is
// sparse too; the module writes every byte it extracts, so each extracted
// 5 GiB file is checked and removed at once (and extraction is left out,
// saying so, where the disk has no room for one).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kivpack/kivpack_test_util.h"
#include "support/targets.h"

namespace {

using testsupport::Bytes;
using testsupport::RunResult;
using testsupport::Target;

constexpr uint64_t k5G = 5ull << 30;
constexpr time_t kTime = 1700000000;  // 2023-11-14 22:13:20 UTC

// Marked bytes inside the sparse files, around the places where 32-bit and
// signed sizes break, and at the ends.
struct Mark {
  uint64_t at;
  std::string text;
};

std::vector<Mark> marks_for(uint64_t size) {
  std::vector<Mark> m = {{0, "first bytes"}};
  for (uint64_t at : {(1ull << 31) - 5, (1ull << 32) - 5, (1ull << 32) + 26624 * 3 + 1}) {
    if (at + 16 < size) m.push_back({at, "mark at " + std::to_string(at)});
  }
  m.push_back({size - 9, "last byte"});
  return m;
}

void make_sparse(const std::string& path, uint64_t size) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0) << path;
  for (const Mark& m : marks_for(size)) {
    ASSERT_EQ(pwrite(fd, m.text.data(), m.text.size(), static_cast<off_t>(m.at)), static_cast<ssize_t>(m.text.size()));
  }
  close(fd);
  kivtest::set_mtime(path, kTime);
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// The extracted file: its size, and its marks with zero bytes around them.
void expect_same_marks(const std::string& path, uint64_t size) {
  const struct stat st = stat_of(path);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), size) << path;
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << path;
  for (const Mark& m : marks_for(size)) {
    const uint64_t from = m.at >= 8 ? m.at - 8 : 0;
    std::string got(static_cast<size_t>(std::min<uint64_t>(size - from, m.text.size() + 16)), '?');
    ASSERT_EQ(pread(fd, got.data(), got.size(), static_cast<off_t>(from)), static_cast<ssize_t>(got.size()));
    std::string want(got.size(), '\0');
    want.replace(static_cast<size_t>(m.at - from), m.text.size(), m.text);
    EXPECT_EQ(got, want) << path << " at " << m.at;
  }
  close(fd);
}

// A packed DOS date-time as the listing shows it (two-digit year).
std::string listed_time(uint32_t p) {
  char buf[32];
  snprintf(buf, sizeof buf, "%02u-%02u-%02u %02u:%02u:%02u", ((p >> 25) + 1980) % 100, (p >> 21) & 15, (p >> 16) & 31,
           (p >> 11) & 31, (p >> 5) & 63, (p & 31) * 2);
  return buf;
}

std::string archive_date(uint32_t p) {
  return "20" + listed_time(p);  // years 2000..2099 here
}

std::string without_own_path(const std::string& out) {
  std::string s = out;
  const std::string key = "Processing archive: ";
  size_t at = s.find(key);
  if (at != std::string::npos) s.replace(at + key.size(), s.find('\n', at) - at - key.size(), "(own path)");
  return s;
}

// The header fields of a small self-extracting file made for the host,
// read from the archive behind the module that kivpack carries.
std::vector<kivtest::Header> headers_of(const std::string& path) {
  const size_t module = testsupport::read_file(testsupport::built_targets()[0].module).size();
  return kivtest::parse_archive(testsupport::read_file(path), module);
}

RunResult run_in(const Target& t, const std::string& exe, std::vector<std::string> args, const std::string& cwd) {
  testsupport::RunOptions o;
  o.args = std::move(args);
  o.no_stdin = true;
  o.cwd = cwd;
  o.timeout_seconds = 600;
  return testsupport::run_on(t, exe, o);
}

RunResult run_unkiv(const std::string& file, std::vector<std::string> args) {
  args.insert(args.begin(), file);
  testsupport::RunOptions o;
  o.args = std::move(args);
  o.no_stdin = true;
  o.timeout_seconds = 600;
  return testsupport::run_program(testsupport::unkiv_path(), o);
}

std::string head(const std::string& exe, uint32_t archive_time) {
  return testsupport::banner(exe.substr(exe.rfind('/') + 1)) + "Processing archive: " + testsupport::real_path(exe) +
         "\nArchive date      : " + archive_date(archive_time) + "\n";
}

constexpr const char* kColumns =
    "Filename       Original Compressed Ratio DateTime modified CRC-32   Attr TPMG\n"
    "------------ ---------- ---------- ----- ----------------- -------- ---- ----\n";

// The progress of one entry on a terminal-less run: "   0%" and then one
// display per piece, each five characters and five backspaces, never going
// back, each within a point of the exact share, ending at 100%.
void expect_progress(const std::string& shown, uint64_t size, uint64_t pieces) {
  std::vector<int> percents;
  for (size_t at = 0; at + 10 <= shown.size(); at += 10) {
    ASSERT_EQ(shown.substr(at + 4, 6), "%\b\b\b\b\b") << "at " << at;
    percents.push_back(std::stoi(shown.substr(at, 4)));
  }
  ASSERT_EQ(shown.size() % 10, 0u);
  ASSERT_EQ(percents.size(), pieces + 1);
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  for (size_t k = 1; k < percents.size(); k++) {
    const uint64_t done = std::min<uint64_t>(k * 26624, size);
    const int exact = static_cast<int>(done * 100 / size);
    ASSERT_GE(percents[k], percents[k - 1]) << "piece " << k;
    ASSERT_LE(std::abs(percents[k] - exact), 1) << "piece " << k;
  }
}

class LargeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef VUVODO_SANITIZED
    // Packing, testing and extracting 13 GiB of data under the sanitizers
    // takes minutes on two cores; the reading of 64-bit sizes runs here in
    // the header, listing and ratio tests, and these runs in the release
    // builds.
    GTEST_SKIP() << "13 GiB through kivpack and the module under the sanitizers: left to the release runs";
#endif
  }
  testsupport::TempDir dir_;
};

// A 5 GiB file and a small one behind it, packed at -0 (stored: the sizes do
// not fit 32 bits anywhere) and at -1 (compressed to a few KiB: the
// original size alone does not), on the host; the -1 archive also behind
// the module of every other target.
TEST_F(LargeFiles, FiveGiBStoredAndCompressed) {
  const std::string big = dir_ / "big.img", tail = dir_ / "tail.txt";
  make_sparse(big, k5G);
  testsupport::write_file(tail, std::string("tail\n"));
  kivtest::set_mtime(tail, kTime);

  const std::string exe0 = dir_ / "s0/setup.exe", exe1 = dir_ / "s1/setup.exe";
  kivtest::make_dir(dir_ / "s0");
  kivtest::make_dir(dir_ / "s1");
  for (const auto& [level, exe] : {std::pair<std::string, std::string>{"-0", exe0}, {"-1", exe1}}) {
    RunResult made = kivtest::kivpack({"-q", level, exe, big, tail});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(made.err, "");
  }
  const struct stat st0 = stat_of(exe0);
  EXPECT_GT(static_cast<uint64_t>(st0.st_size), k5G);
  EXPECT_LT(static_cast<uint64_t>(st0.st_blocks) * 512, 8ull << 20) << "the -0 file keeps the holes";

  // The basic header keeps what its fields hold; the item has the sizes.
  const std::vector<kivtest::Header> h = headers_of(exe1);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[1].path, "big.img");
  EXPECT_EQ(h[1].original_size, 0xFFFFFFFFu);
  EXPECT_TRUE(h[1].wide);
  EXPECT_EQ(h[1].wide_original, k5G);
  EXPECT_EQ(h[1].wide_compressed, h[1].compressed_size);
  EXPECT_LT(h[1].compressed_size, 1u << 20);
  EXPECT_FALSE(h[2].wide) << "a small file's item is as it always was";
  const std::string crc = [&] {
    char b[9];
    snprintf(b, sizeof b, "%08X", h[1].file_crc);
    return std::string(b);
  }();
  const std::string when = listed_time(h[1].timestamp);
  const std::string packed = std::to_string(h[1].compressed_size);
  const std::string tail_line = "tail.txt              5          5 1.000 " + when + " " + [&] {
    char b[9];
    snprintf(b, sizeof b, "%08X", h[2].file_crc);
    return std::string(b);
  }() + " ---W B 0 \n";

  const std::string list0 = head(exe0, h[0].timestamp) + kColumns + "big.img      5368709120 5368709120 1.000 " + when +
                            " " + crc + " ---W B 0 \n" + tail_line +
                            "------------ ---------- ---------- -----\n"
                            "     2 files 5368709125 5368709125 1.000\n";
  const std::string list1 = head(exe1, h[0].timestamp) + kColumns + "big.img      5368709120 " +
                            std::string(10 - packed.size(), ' ') + packed + " 0.000 " + when + " " + crc +
                            " ---W B 1 \n" + tail_line + "------------ ---------- ---------- -----\n" +
                            "     2 files 5368709125 " +
                            std::string(10 - std::to_string(h[1].compressed_size + 5).size(), ' ') +
                            std::to_string(h[1].compressed_size + 5) + " 0.000\n";
  const std::string tested =
      "Testing big.img\n5368709120 bytes, OK   \nTesting tail.txt\n         5 bytes, OK   \n"
      "     2 file(s)\n";
  const Target& host = testsupport::built_targets()[0];
  const std::string work = dir_ / "work";
  kivtest::make_dir(work);

  RunResult r = run_in(host, exe0, {"-l"}, work);
  EXPECT_EQ(r.out, list0);
  EXPECT_EQ(r.exit_code, 0);
  r = run_in(host, exe1, {"-l"}, work);
  EXPECT_EQ(r.out, list1);
  EXPECT_EQ(r.exit_code, 0);
  r = run_in(host, exe1, {"-t", "-i"}, work);
  EXPECT_EQ(r.out, head(exe1, h[0].timestamp) + tested);
  EXPECT_EQ(r.exit_code, 0);

  // Stored: the progress of 201,650 pieces of 26,624 bytes.
  r = run_in(host, exe0, {"-t"}, work);
  EXPECT_EQ(r.exit_code, 0);
  const std::string before = head(exe0, h[0].timestamp) + "Testing big.img\n5368709120 bytes, ";
  const std::string after =
      "OK   \nTesting tail.txt\n         5 bytes,    0%\b\b\b\b\b 100%\b\b\b\b\bOK   \n     2 file(s)\n";
  ASSERT_GT(r.out.size(), before.size() + after.size());
  EXPECT_EQ(r.out.substr(0, before.size()), before);
  EXPECT_EQ(r.out.substr(r.out.size() - after.size()), after);
  expect_progress(r.out.substr(before.size(), r.out.size() - before.size() - after.size()), k5G, (k5G + 26623) / 26624);

  // Extracted once, from the -1 file (-t of the -0 one has run the stored
  // copy; the file's writing is the same for both), checked, and removed at
  // once.
  struct statvfs fs {};
  const bool room =
      statvfs(work.c_str(), &fs) == 0 && static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize > k5G + (1ull << 30);
  if (!room) fprintf(stderr, "less than 6 GiB free in %s: the 5 GiB entry is not extracted\n", work.c_str());
  if (room) {
    r = run_in(host, exe1, {"-x", "-y", "-i"}, work);
    EXPECT_EQ(r.out, head(exe1, h[0].timestamp) +
                         "Extracting big.img\nUncompressing 5368709120 bytes, OK   \nExtracting tail.txt\n"
                         "Unstoring              5 bytes, OK   \n     2 file(s)\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(testsupport::list_tree(work), (std::vector<std::string>{"big.img", "tail.txt"}));
    expect_same_marks(work + "/big.img", k5G);
    EXPECT_EQ(kivtest::mtime_of(work + "/big.img"), kTime);
    EXPECT_EQ(unlink((work + "/big.img").c_str()), 0);
    EXPECT_EQ(unlink((work + "/tail.txt").c_str()), 0);
  }

  // unkiv reads them as the module does, and its summary adds the sizes in
  // full.
  r = run_unkiv(exe1, {});
  EXPECT_NE(r.out.find("\nSizes             : 5368709125 bytes, stored in " + std::to_string(h[1].compressed_size + 5) +
                       "\n"),
            std::string::npos)
      << r.out;
  r = run_unkiv(exe1, {"-l"});
  EXPECT_EQ(r.out, list1);
  r = run_unkiv(exe1, {"-t", "-i"});
  EXPECT_EQ(r.out, head(exe1, h[0].timestamp) + tested);
  EXPECT_EQ(r.exit_code, 0);

  // Every other target: the same list and test as the host (on Windows with
  // the progress too). The archive is the -1 one, behind each target's
  // module.
  const Bytes module = testsupport::read_file(host.module), whole = testsupport::read_file(exe1);
  const Bytes archive(whole.begin() + static_cast<long>(module.size()), whole.end());
  for (const Target& t : testsupport::built_targets()) {
    if (&t == &host) continue;
    if (!t.missing.empty()) {
      fprintf(stderr, "%s: %s, not run there\n", t.name.c_str(), t.missing.c_str());
      continue;
    }
    kivtest::make_dir(dir_ / t.name);
    const std::string exe = dir_ / (t.name + "/setup.exe");
    Bytes file = testsupport::read_file(t.module);
    file.insert(file.end(), archive.begin(), archive.end());
    testsupport::write_file(exe, file);
    chmod(exe.c_str(), 0755);
    struct Run {
      std::vector<std::string> args;
      std::string want;
    };
    std::vector<Run> runs = {{{"-l"}, list1}, {{"-t", "-i"}, head(exe1, h[0].timestamp) + tested}};
    // Windows prints through a C library of its own: there the progress
    // too (about 201,650 displays) is the host's, byte for byte.
    if (t.windows) runs.push_back({{"-t"}, run_in(host, exe1, {"-t"}, work).out});
    for (const Run& run : runs) {
      r = run_in(t, exe, run.args, work);
      EXPECT_EQ(without_own_path(r.out), without_own_path(run.want)) << t.name << " " << run.args[0];
      EXPECT_EQ(r.exit_code, 0) << t.name << " " << run.args[0];
    }
  }
}

// Files of exactly 2^32 - 1 bytes (the basic header's fields hold it, as
// 0xFFFFFFFF) and 2^32 bytes (they do not), packed at -1: both carry their
// sizes in the item, and both list and test as what they are.
TEST_F(LargeFiles, TwoToThe32MinusOneAndTwoToThe32) {
  const uint64_t sizes[2] = {(1ull << 32) - 1, 1ull << 32};
  const std::string names[2] = {"a.bin", "b.bin"};
  for (int i = 0; i < 2; i++) make_sparse(dir_ / names[i], sizes[i]);
  const std::string exe = dir_ / "s/setup.exe";
  kivtest::make_dir(dir_ / "s");
  RunResult made = kivtest::kivpack({"-q", "-1", exe, dir_ / names[0], dir_ / names[1]});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::vector<kivtest::Header> h = headers_of(exe);
  ASSERT_EQ(h.size(), 3u);
  std::string list = head(exe, h[0].timestamp) + kColumns;
  uint64_t total = 0;
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(h[1 + i].wide) << names[i];
    EXPECT_EQ(h[1 + i].original_size, 0xFFFFFFFFu) << names[i];
    EXPECT_EQ(h[1 + i].wide_original, sizes[i]) << names[i];
    const std::string packed = std::to_string(h[1 + i].compressed_size);
    char crc[9];
    snprintf(crc, sizeof crc, "%08X", h[1 + i].file_crc);
    list += names[i] + "        " + std::to_string(sizes[i]) + " " + std::string(10 - packed.size(), ' ') + packed +
            " 0.000 " + listed_time(h[1 + i].timestamp) + " " + crc + " ---W B 1 \n";
    total += h[1 + i].compressed_size;
  }
  const std::string totals = std::to_string(total);
  list += "------------ ---------- ---------- -----\n     2 files 8589934591 " + std::string(10 - totals.size(), ' ') +
          totals + " 0.000\n";
  const std::string work = dir_ / "work";
  kivtest::make_dir(work);
  const Target& host = testsupport::built_targets()[0];
  RunResult r = run_in(host, exe, {"-l"}, work);
  EXPECT_EQ(r.out, list);
  EXPECT_EQ(r.exit_code, 0);
  r = run_in(host, exe, {"-t", "-i"}, work);
  EXPECT_EQ(r.out, head(exe, h[0].timestamp) +
                       "Testing a.bin\n4294967295 bytes, OK   \nTesting b.bin\n"
                       "4294967296 bytes, OK   \n     2 file(s)\n");
  EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
