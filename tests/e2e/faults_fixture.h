// Shared pieces of the fault tests: a small archive with one entry of each
// kind, the endings a run may have, and the checks every damaged run must
// pass whatever the damage was.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/extract_fixture.h"
#include "pack/compress.h"

namespace faults_e2e {

using extract_e2e::ArchiveBuilder;
using extract_e2e::entry_fields;
using extract_e2e::SfxRun;
using testsupport::Bytes;

inline Bytes sample(size_t size, unsigned seed) {
  Bytes b(size);
  unsigned x = seed;
  for (size_t i = 0; i < size; i++) {
    x = x * 1103515245u + 12345u;
    // Words from a small alphabet with repeats, so that matches occur.
    b[i] = (i % 97 < 40 && i >= 97) ? b[i - 97] : static_cast<uint8_t>("abcdefgh \n"[(x >> 16) % 10]);
  }
  return b;
}

struct EntryInfo {
  std::string path;  // as stored (backslashes)
  Bytes content;     // as extracted
  bool directory = false;
  bool encrypted = false;  // extracted only with -g
  bool text = false;       // written with this host's line ends: as stored
  const char* method_word = "Unstoring     ";

  Bytes on_disk() const { return content; }
};

// The small multi-entry archive of the damage sweeps: a stored text entry,
// a compressed binary entry in a directory, a directory entry, a garbled
// stored entry (skipped without the g switch), and a compressed text entry
// whose header carries an extended header.
struct SmallArchive {
  Bytes bytes;
  std::vector<EntryInfo> entries;
};

inline SmallArchive small_archive() {
  SmallArchive a;
  ArchiveBuilder b;

  EntryInfo text{"A.TXT", extract_e2e::bytes_of("first line\nsecond line\n")};
  text.text = true;
  pack::HeaderFields f = entry_fields(text.path);
  f.file_type = kiv::kTypeText;
  b.stored(f, text.content);
  a.entries.push_back(text);

  EntryInfo bin{"DOC\\B.BIN", sample(700, 1)};
  bin.method_word = "Uncompressing ";
  f = entry_fields(bin.path);
  f.method = kiv::kMethodCompressed;
  Bytes packed = pack::compress(bin.content.data(), bin.content.size(), 9);
  b.raw(
      [&] {
        pack::HeaderFields h = f;
        h.compressed_size = static_cast<uint32_t>(packed.size());
        h.original_size = static_cast<uint32_t>(bin.content.size());
        h.file_crc = pack::crc32_of(bin.content.data(), bin.content.size());
        return h;
      }(),
      packed);
  a.entries.push_back(bin);

  EntryInfo dir{"DOC\\SUB", {}};
  dir.directory = true;
  b.directory(dir.path);
  a.entries.push_back(dir);

  EntryInfo secret{"C.TXT", extract_e2e::bytes_of("not for everyone\n")};
  secret.encrypted = true;
  f = entry_fields(secret.path);
  f.flags = kiv::kFlagGarbled;
  f.garble_modifier = 3;
  pack::HeaderFields h = f;
  h.compressed_size = static_cast<uint32_t>(secret.content.size());
  h.original_size = h.compressed_size;
  h.file_crc = pack::crc32_of(secret.content.data(), secret.content.size());
  b.raw(h, extract_e2e::garbled(secret.content, "pw", 3));
  a.entries.push_back(secret);

  EntryInfo last{"DOC\\E.TXT", sample(400, 2)};
  last.text = true;
  last.method_word = "Uncompressing ";
  f = entry_fields(last.path);
  f.file_type = kiv::kTypeText;
  f.method = kiv::kMethodCompressed;
  f.extended = {extract_e2e::bytes_of("ext")};
  packed = pack::compress(last.content.data(), last.content.size(), 6);
  h = f;
  h.compressed_size = static_cast<uint32_t>(packed.size());
  h.original_size = static_cast<uint32_t>(last.content.size());
  h.file_crc = pack::crc32_of(last.content.data(), last.content.size());
  b.raw(h, packed);
  a.entries.push_back(last);

  a.bytes = b.finish();
  return a;
}

inline bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether out ends with head, at least one blank or digit ending in a
// number (not 0 when nonzero is set), and tail: the count lines, whose
// numbers are right-aligned in five columns.
inline bool ends_with_count(const std::string& out, const std::string& head, const std::string& tail, bool nonzero) {
  if (!ends_with(out, tail)) return false;
  size_t end = out.size() - tail.size();
  size_t i = end;
  while (i > 0 && out[i - 1] >= '0' && out[i - 1] <= '9') i--;
  if (i == end || (nonzero && out.compare(i, end - i, std::string(end - i, '0')) == 0)) return false;
  while (i > 0 && out[i - 1] == ' ') i--;
  return i >= head.size() && out.compare(i - head.size(), head.size(), head) == 0;
}

// The last line of every run that ends with exit code 1: a fatal message
// on a line of its own, or the error count.
inline bool ends_with_fatal_message(const std::string& out) {
  static const char* const fatal[] = {"\nBad archive header\n",
                                      "\nHeader data error\n",
                                      "\nCan't read file!  Damaged file?\n",
                                      "\nBad file data\n",
                                      "\nCan't write file!  Disk full?\n",
                                      "\nBreak signaled!\n"};
  for (const char* m : fatal)
    if (ends_with(out, m)) return true;
  return ends_with_count(out, "\nFound", " error(s)!\n", true);
}

inline void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// The text of an entry's data line once the verdict is in, with -i.
inline std::string verdict_line(const EntryInfo& e, const char* verdict) {
  return e.method_word + extract_e2e::size_field(static_cast<long>(e.content.size())) + verdict;
}

// What a run into `dest` (below the work directory) may leave: only
// entries of the archive, and a file only when its verdict was printed: the
// exact content after "OK   ", any content after "Data error!". Returns
// what is wrong, or an empty text.
inline std::string check_destination(const SfxRun& s, const std::string& dest, const SmallArchive& a,
                                     const std::string& out) {
  std::string wrong;
  std::vector<std::string> allowed = {"DOC/", "DOC/SUB/"};
  for (const EntryInfo& e : a.entries) {
    if (e.directory) continue;
    std::string host = e.path;
    for (char& c : host) c = c == '\\' ? '/' : c;
    std::string dest_dos = dest;
    for (char& c : dest_dos) c = c == '/' ? '\\' : c;
    std::string announced = extract_e2e::extracting(e.path, dest_dos + e.path);
    size_t at = out.find(announced);
    auto followed_by = [&](const std::string& text) {
      return at != std::string::npos && out.compare(at + announced.size(), text.size(), text) == 0;
    };
    std::string path = s.at(dest + host);
    bool exists = testsupport::file_exists(path);
    if (followed_by(verdict_line(e, "OK   \n"))) {
      if (!exists || testsupport::read_file(path) != e.on_disk())
        wrong += e.path + " reported OK but not as archived; ";
      allowed.push_back(host);
    } else if (followed_by(verdict_line(e, "Data error!  Kept damaged\n"))) {
      if (!exists) wrong += e.path + " reported kept with a data error is missing; ";
      allowed.push_back(host);
    } else if (followed_by(verdict_line(e, "Data error!\n"))) {
      allowed.push_back(host);  // whatever stood there stays; nothing of the entry's
    } else if (exists) {
      wrong += e.path + " exists without a verdict; ";
    }
  }
  for (const std::string& f : testsupport::list_tree(s.at(dest))) {
    if (std::find(allowed.begin(), allowed.end(), f) == allowed.end()) wrong += f + " left in the destination; ";
  }
  return wrong;
}

}  // namespace faults_e2e
