// Shared by the archive tests: an archive stream made from bytes in memory
// (a real temporary file, so seeks behave as on the module's own file), raw
// header blocks for malformed cases, and a child process for the paths that
// end the run, whose standard output and exit code the parent inspects.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "pack/archive_writer.h"
#include "support/child.h"

namespace archive_test {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void put32(Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v));
  put16(out, static_cast<uint16_t>(v >> 16));
}

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// A header block around the given basic header bytes: id, size, the bytes,
// their CRC (or the one given), and the extended headers' ending zero.
inline Bytes raw_block(const Bytes& basic, const uint32_t* crc_override = nullptr) {
  Bytes out;
  put16(out, kiv::kHeaderId);
  put16(out, static_cast<uint16_t>(basic.size()));
  append(out, basic);
  put32(out, crc_override ? *crc_override : pack::crc32_of(basic.data(), basic.size()));
  put16(out, 0);
  return out;
}

// 30 bytes of fixed fields as written: first_size 30, the rest zero except
// what the caller sets afterwards.
inline Bytes fixed_part(uint8_t first_size = kiv::kFirstSizeWritten) {
  Bytes b(kiv::kFirstSizeWritten, 0);
  b[kiv::kOffFirstSize] = first_size;
  return b;
}

inline Bytes end_marker() { return Bytes{0x60, 0xEA, 0x00, 0x00}; }

// Sets archive.stream on a temporary file holding bytes, buffered as the
// module buffers its own file, positioned at the start.
inline void open_stream(const Bytes& bytes) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(setvbuf(f, reinterpret_cast<char*>(archive.stream_buffer), _IOFBF, sizeof archive.stream_buffer), 0);
  if (!bytes.empty()) {
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  ASSERT_EQ(fseek(f, 0, SEEK_SET), 0);
  archive.stream = f;
}

inline void close_stream() {
  if (archive.stream) fclose(archive.stream);
  archive.stream = nullptr;
}

using testsupport::ChildResult;
using testsupport::kReturned;

// Runs fn in a child process with standard output on a pipe.
template <class F>
ChildResult run_in_child(F fn) {
  return testsupport::in_child("", fn);
}

// What a fatal error looks like on standard output.
inline std::string fatal_text(const std::string& message) { return "\n" + message + "\n"; }

inline const std::string kCantRead = "Can't read file!  Damaged file?";

}  // namespace archive_test
