// Helpers for the kivpack tests: run the built kivpack, make trees with
// chosen contents, times and modes, read back the archive kivpack wrote, and
// compare an extracted tree with the tree that was packed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "pack/archive_writer.h"
#include "support/sfx.h"

namespace kivtest {

using testsupport::Bytes;

inline std::string kivpack_path() { return KIVPACK_BIN; }

inline testsupport::RunResult kivpack(const std::vector<std::string>& args, const std::string& cwd = "",
                                      long long fsize_limit = -1) {
  testsupport::RunOptions o;
  o.args = args;
  o.no_stdin = true;
  o.cwd = cwd;
  o.fsize_limit = fsize_limit;
  o.timeout_seconds = 300;
  return testsupport::run_program(kivpack_path(), o);
}

inline void make_dir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

inline void set_mtime(const std::string& path, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline time_t mtime_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

inline Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Text that compresses well but not trivially: lines of words with numbers.
inline std::string text_lines(size_t lines, unsigned seed) {
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "archive", "module", "window", "code"};
  std::mt19937 rng(seed);
  std::string s;
  for (size_t i = 0; i < lines; ++i) {
    s += std::to_string(i) + ":";
    for (int w = 0; w < 6; ++w) s += std::string(" ") + words[rng() % 8];
    s += "\n";
  }
  return s;
}

// One header block of an archive as kivpack wrote it.
struct Header {
  size_t offset = 0;
  uint8_t first_size = 0, host_os = 0, flags = 0, method = 0, file_type = 0, garble_modifier = 0;
  uint32_t timestamp = 0, compressed_size = 0, original_size = 0, file_crc = 0;
  uint16_t base_offset = 0, attributes = 0;
  std::string path, comment;
  Bytes data;  // the entry's data as stored
  // The Unix item, when the header has one (its CRC checked).
  bool has_unix = false;
  uint8_t unix_flags = 0;
  uint16_t mode = 0;
  int64_t seconds = 0;
  uint32_t nanos = 0;
  std::string link_target;
  // The sizes in full, from an item that carries them (unix_flags 0x04).
  bool wide = false;
  uint64_t wide_compressed = 0, wide_original = 0;
};

// The main header and every local header from offset start on; fails the
// test when the bytes are not a well-formed archive.
inline std::vector<Header> parse_archive(const Bytes& b, size_t start) {
  std::vector<Header> out;
  size_t p = start;
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16); };
  for (;;) {
    EXPECT_EQ(u16(p), 0xEA60) << "at " << p;
    if (u16(p) != 0xEA60) return out;
    uint16_t size = u16(p + 2);
    if (size == 0) {
      EXPECT_EQ(p + 4, b.size()) << "bytes behind the end marker";
      return out;
    }
    Header h;
    h.offset = p;
    size_t q = p + 4;
    h.first_size = b.at(q);
    h.host_os = b.at(q + 3);
    h.flags = b.at(q + 4);
    h.method = b.at(q + 5);
    h.file_type = b.at(q + 6);
    h.garble_modifier = b.at(q + 7);
    h.timestamp = u32(q + 8);
    h.compressed_size = u32(q + 12);
    h.original_size = u32(q + 16);
    h.file_crc = u32(q + 20);
    h.base_offset = u16(q + 24);
    h.attributes = u16(q + 26);
    size_t s = q + h.first_size;
    while (b.at(s)) h.path.push_back(static_cast<char>(b[s++]));
    ++s;
    while (b.at(s)) h.comment.push_back(static_cast<char>(b[s++]));
    EXPECT_EQ(s + 1, q + size) << "basic_size of " << h.path;
    size_t data_at = q + size + 4;
    for (uint16_t n = u16(data_at); n != 0; n = u16(data_at)) {
      const uint8_t* item = b.data() + data_at + 2;
      EXPECT_EQ(u32(data_at + 2 + n), pack::crc32_of(item, n)) << "item CRC of " << h.path;
      EXPECT_FALSE(h.has_unix) << "a second item behind " << h.path;
      EXPECT_GE(n, 21u);
      EXPECT_EQ(std::string(item, item + 4), "VUnx");
      h.has_unix = true;
      h.unix_flags = item[4];
      h.mode = u16(data_at + 7);
      h.seconds = static_cast<int64_t>(u32(data_at + 9) | static_cast<uint64_t>(u32(data_at + 13)) << 32);
      h.nanos = u32(data_at + 17);
      h.link_target.assign(item + 21, item + 21 + u16(data_at + 21));
      const size_t sizes_at = data_at + 2 + 21 + h.link_target.size();
      h.wide = (h.unix_flags & 0x04) != 0;
      if (h.wide) {
        h.wide_compressed = u32(sizes_at) | static_cast<uint64_t>(u32(sizes_at + 4)) << 32;
        h.wide_original = u32(sizes_at + 8) | static_cast<uint64_t>(u32(sizes_at + 12)) << 32;
      }
      EXPECT_EQ(n, 21u + h.link_target.size() + (h.wide ? 16u : 0u)) << h.path;
      data_at += 2 + n + 4;
    }
    data_at += 2;
    bool is_main = out.empty();
    EXPECT_EQ(h.has_unix, !is_main) << "every entry and only entries carry the item: " << h.path;
    const size_t stored = static_cast<size_t>(h.wide ? h.wide_compressed : h.compressed_size);
    if (!is_main)
      h.data.assign(b.begin() + static_cast<long>(data_at), b.begin() + static_cast<long>(data_at + stored));
    out.push_back(h);
    p = data_at + (is_main ? 0 : stored);
  }
}

// The packed DOS date-time of a file time, computed here independently.
inline uint32_t packed_local(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  return static_cast<uint32_t>(tm.tm_year + 1900 - 1980) << 25 | static_cast<uint32_t>(tm.tm_mon + 1) << 21 |
         static_cast<uint32_t>(tm.tm_mday) << 16 | static_cast<uint32_t>(tm.tm_hour) << 11 |
         static_cast<uint32_t>(tm.tm_min) << 5 | static_cast<uint32_t>(tm.tm_sec / 2);
}

inline bool is_read_only(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

inline bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

inline int umask_now() {
  mode_t m = umask(0);
  umask(m);
  return static_cast<int>(m);
}

// An extracted tree equals the packed one: the same files, folders and
// links, the same bytes (text files with CR LF line ends), the same link
// targets, every time to the nanosecond (folders too), the files'
// permission bits less the umask.
// Every file comes back byte for byte, those packed as text too: on this
// host a text entry is written with its line ends as stored.
inline void expect_same_tree(const std::string& packed, const std::string& extracted) {
  auto want = testsupport::list_tree(packed);
  auto got = testsupport::list_tree(extracted);
  ASSERT_EQ(got, want);
  const int mask = umask_now();
  for (const auto& rel : want) {
    std::string a = packed + "/" + rel, b = extracted + "/" + rel;
    if (rel.back() == '/') a.pop_back(), b.pop_back();
    struct stat sa {
    }, sb{};
    ASSERT_EQ(lstat(a.c_str(), &sa), 0) << a;
    ASSERT_EQ(lstat(b.c_str(), &sb), 0) << b;
    EXPECT_EQ(sb.st_mode & S_IFMT, sa.st_mode & S_IFMT) << rel;
    EXPECT_EQ(sb.st_mtim.tv_sec, sa.st_mtim.tv_sec) << rel;
    EXPECT_EQ(sb.st_mtim.tv_nsec, sa.st_mtim.tv_nsec) << rel;
    if (S_ISLNK(sa.st_mode)) {
      char ta[4096] = {}, tb[4096] = {};
      EXPECT_EQ(readlink(a.c_str(), ta, sizeof ta - 1), readlink(b.c_str(), tb, sizeof tb - 1)) << rel;
      EXPECT_STREQ(tb, ta) << rel;
      continue;
    }
    // Folders keep the mode of their making: a folder without write
    // permission would stop the next extraction into it.
    if (S_ISDIR(sa.st_mode)) continue;
    EXPECT_EQ(sb.st_mode & 07777, sa.st_mode & 0777 & ~mask) << rel;
    Bytes orig = testsupport::read_file(a), back = testsupport::read_file(b);
    EXPECT_TRUE(orig == back) << rel << ": " << orig.size() << " bytes packed, " << back.size() << " extracted";
    EXPECT_EQ(is_read_only(b), is_read_only(a)) << rel;
  }
}

}  // namespace kivtest
