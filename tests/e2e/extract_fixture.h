// Shared pieces of the extraction tests: archives made with the project's
// writer, a run of the real module in a fresh directory tree, and the texts
// every run prints.
//
// Each run gets a tree of its own:
//   root/bin/setup  the self-extracting file (so it never shows among the
//                   extracted files)
//   root/work/      the working directory of the run
#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/kiv.h"
#include "pack/archive_writer.h"
#include "pack/compress.h"
#include "support/archive_builder.h"
#include "support/sfx.h"

namespace extract_e2e {

using testsupport::ArchiveBuilder;
using testsupport::Bytes;
using testsupport::bytes_of;
using testsupport::entry_fields;
using testsupport::kArchiveTime;
using testsupport::kEntryTime;
using testsupport::pack_time;

// The packed date-time is local time.
inline time_t time_of_packed(uint32_t packed) {
  tm t{};
  t.tm_year = static_cast<int>(packed >> 25) + 80;
  t.tm_mon = static_cast<int>((packed >> 21) & 0x0F) - 1;
  t.tm_mday = static_cast<int>((packed >> 16) & 0x1F);
  t.tm_hour = static_cast<int>((packed >> 11) & 0x1F);
  t.tm_min = static_cast<int>((packed >> 5) & 0x3F);
  t.tm_sec = static_cast<int>(packed & 0x1F) * 2;
  t.tm_isdst = -1;
  return mktime(&t);
}

// Garbled as kivpack garbles (the rule itself is checked on its own in the
// tests of common/).
inline Bytes garbled(const Bytes& data, const std::string& password, uint8_t modifier) {
  Bytes out = data;
  pack::garble(out.data(), out.size(), password, modifier);
  return out;
}

using testsupport::real_path;
using testsupport::SfxRun;

inline std::string count_line(int files) {
  char buf[32];
  snprintf(buf, sizeof buf, " %5d file(s)\n", files);
  return buf;
}

inline std::string errors_line(int errors) {
  char buf[40];
  snprintf(buf, sizeof buf, "\nFound %5d error(s)!\n", errors);
  return buf;
}

inline std::string size_field(long size) {
  char buf[32];
  snprintf(buf, sizeof buf, "%10ld bytes, ", size);
  return buf;
}

inline std::string pad12(const std::string& s) { return s.size() >= 12 ? s : s + std::string(12 - s.size(), ' '); }

// The announcement of an extracted entry.
inline std::string extracting(const std::string& path) { return "Extracting " + path + "\n"; }
inline std::string extracting(const std::string& path, const std::string& destination) {
  return "Extracting " + pad12(path) + " to " + destination + "\n";
}
// The data line of a stored entry under -i, verdict OK.
inline std::string unstoring_ok(long size) { return "Unstoring     " + size_field(size) + "OK   \n"; }
inline std::string unstoring_bad(long size) { return "Unstoring     " + size_field(size) + "Data error!\n"; }

inline time_t mtime_of(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtime;
}

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

inline void set_mtime(const std::string& path, uint32_t packed) {
  timeval tv[2] = {{time_of_packed(packed), 0}, {time_of_packed(packed), 0}};
  utimes(path.c_str(), tv);
}

// The permissions a newly created file gets in this process.
inline mode_t created_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

inline std::string text_of(const std::string& path) {
  Bytes b = testsupport::read_file(path);
  return std::string(b.begin(), b.end());
}

}  // namespace extract_e2e
