// The archive writer of the tests: the project's own writer
// (pack/archive_writer.h) with the entry helpers that only tests need, for
// archives made header by header (well-formed ones; malformed ones the
// tests write byte by byte).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/kiv.h"
#include "pack/archive_writer.h"

namespace testsupport {

class ArchiveWriter : public pack::ArchiveWriter {
 public:
  using pack::ArchiveWriter::ArchiveWriter;

  void local_header(const pack::HeaderFields& fields) {
    const std::vector<uint8_t> block = pack::header_block(fields);
    data(block.data(), block.size());
  }
  // A local header followed by its data. original_size and file_crc are
  // taken from original (the bytes as extracted) and compressed_size from
  // stored_data (the bytes as they follow the header).
  void add_entry(pack::HeaderFields fields, const std::vector<uint8_t>& original,
                 const std::vector<uint8_t>& stored_data) {
    fields.original_size = static_cast<uint32_t>(original.size());
    fields.compressed_size = static_cast<uint32_t>(stored_data.size());
    fields.file_crc = pack::crc32_of(original.data(), original.size());
    local_header(fields);
    data(stored_data.data(), stored_data.size());
  }
  // A stored, ungarbled entry of these bytes.
  void add_stored(pack::HeaderFields fields, const std::vector<uint8_t>& bytes) {
    fields.method = kiv::kMethodStored;
    add_entry(std::move(fields), bytes, bytes);
  }
};

}  // namespace testsupport
