// Shared by the end-to-end tests of the run's frame and the listings: an
// archive built with the project's writer, appended to the real module,
// run in a fresh directory with real arguments and standard input.
#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/kiv.h"
#include "pack/archive_writer.h"
#include "support/archive_builder.h"
#include "support/sfx.h"

namespace front_e2e {

using testsupport::Bytes;

using testsupport::ArchiveBuilder;
using testsupport::kArchiveTime;
using testsupport::kEntryTime;
using testsupport::pack_time;

// A local header with the given sizes, followed by compressed_size filler
// bytes. The listing reads no data, so the sizes and CRC are free.
struct Entry {
  std::string path;
  uint16_t base_offset = 0;
  uint8_t host_os = kiv::kHostMsDos;
  uint8_t flags = 0;
  uint8_t method = kiv::kMethodCompressed;
  uint8_t file_type = kiv::kTypeBinary;
  uint32_t original_size = 0;
  uint32_t compressed_size = 0;
  uint32_t file_crc = 0;
  uint16_t attributes = 0;
  uint32_t timestamp = kEntryTime;
  std::string comment;
};

inline Bytes archive_of(const std::vector<Entry>& entries, const std::string& comment = "",
                        uint32_t archive_time = kArchiveTime) {
  ArchiveBuilder b(comment, archive_time, "ARCHIVE.KIV");
  for (const Entry& e : entries) {
    pack::HeaderFields f;
    f.path = e.path;
    f.base_offset = e.base_offset;
    f.host_os = e.host_os;
    f.flags = e.flags;
    f.method = e.method;
    f.file_type = e.file_type;
    f.original_size = e.original_size;
    f.compressed_size = e.compressed_size;
    f.file_crc = e.file_crc;
    f.attributes = e.attributes;
    f.timestamp = e.timestamp;
    f.comment = e.comment;
    b.raw(f, Bytes(e.compressed_size, 0x5A));
  }
  return b.finish();
}

using testsupport::SfxRun;

}  // namespace front_e2e
