// Writes KIV archives: main and local header blocks, extended headers, entry
// data and the end marker. The builder writes every archive through this,
// and so do the tests (tests/support/archive_writer.h adds the entry
// helpers they need).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/kiv.h"

namespace pack {

// The fields of one header block. Sizes and CRC are the caller's.
struct HeaderFields {
  uint8_t first_size = kiv::kFirstSizeWritten;
  uint8_t archiver_version = 11;
  uint8_t min_version = 1;
  uint8_t host_os = kiv::kHostMsDos;
  uint8_t flags = 0;
  uint8_t method = kiv::kMethodStored;
  uint8_t file_type = kiv::kTypeBinary;
  uint8_t garble_modifier = 0;
  uint32_t timestamp = 0;
  uint32_t compressed_size = 0;
  uint32_t original_size = 0;
  uint32_t file_crc = 0;
  uint16_t base_offset = 0;
  uint16_t attributes = 0;
  uint16_t extra_word = 0;
  std::string path;                            // stored as is (DOS form, backslashes)
  std::string comment;                         // stored as is
  std::vector<std::vector<uint8_t>> extended;  // contents of extended headers
};

// The content of a Unix item (the layout is in common/kiv.h): flags, the
// permission bits (st_mode & 07777), the modification time and, for a link,
// its target. With kUnixFlagSizes in flags the entry's two 64-bit sizes
// follow (set_item_sizes fills them in once they are known).
std::vector<uint8_t> unix_item(uint8_t flags, uint16_t mode, int64_t seconds, uint32_t nanos,
                               const std::string& target = "");
// Sets the sizes of an entry: the 32-bit fields of the basic header hold
// each where it fits (kSizeTooWide where not), and a Unix item among the
// fields' extended headers that carries kUnixFlagSizes gets both in full.
void set_sizes(HeaderFields& fields, uint64_t compressed_size, uint64_t original_size);

// The content of an installer item (the layout is in common/install_item.h):
// where the files go, the stored path of the file to run, the run folder's
// name (for kiv::kRunInNamed), the licence (empty: none) and the fixed
// arguments. The caller keeps the texts free of zero bytes and the whole
// within kiv::kMaxItemContent.
std::vector<uint8_t> install_item(uint8_t folder_rule, const std::string& run_path, const std::string& folder_name,
                                  const std::string& licence, const std::vector<std::string>& args);

// CRC-32 of a byte stretch, as the archive stores it.
uint32_t crc32_of(const void* bytes, size_t count);
// The CRC-32 of some bytes followed by these, given the CRC-32 of the
// first ones (0 for none): for data read piece by piece.
uint32_t crc32_continue(uint32_t crc_before, const void* bytes, size_t count);

// One complete header block: id, basic_size, basic header, its CRC, the
// extended headers and their terminating zero size.
std::vector<uint8_t> header_block(const HeaderFields& fields);

class ArchiveWriter {
 public:
  explicit ArchiveWriter(std::vector<uint8_t>& out) : out_(out) {}

  void main_header(const HeaderFields& fields);  // file_type is set to 2
  void data(const void* bytes, size_t count);
  void end_marker();

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace pack
