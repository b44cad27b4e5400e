// Header blocks are laid out exactly as the module reads them: a 2-byte id,
// a 2-byte basic_size, the basic header (fixed fields, path, comment), its
// CRC-32, then each extended header as size, content and CRC, ended by a
// zero size. All integers little-endian.
#include "pack/archive_writer.h"

#include <algorithm>

#include "common/crc32.h"
#include "common/install_item.h"

namespace pack {

namespace {

// The narrowing casts keep the low eight bits, so 0x1234 goes out as 34 12 whatever the byte order
// of the machine.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v));
  put16(out, static_cast<uint16_t>(v >> 16));
}

struct CrcTable {
  CrcTable() { crc32_make_table(); }
};

}  // namespace

uint32_t crc32_of(const void* bytes, size_t count) { return crc32_continue(0, bytes, count); }

// Takes and returns finished CRCs. The first XOR undoes the final inversion of crc_before, so the
// CRC of a block can be built piece by piece; a start of 0 becomes the usual all-ones register.
uint32_t crc32_continue(uint32_t crc_before, const void* bytes, size_t count) {
  static CrcTable table;  // the table is built once, before the first use
  return crc32_feed(crc_before ^ 0xFFFFFFFFu, bytes, count) ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> unix_item(uint8_t flags, uint16_t mode, int64_t seconds, uint32_t nanos,
                               const std::string& target) {
  std::vector<uint8_t> item(std::begin(kiv::kUnixTag), std::end(kiv::kUnixTag));
  item.push_back(flags);
  put16(item, mode);
  put32(item, static_cast<uint32_t>(seconds));
  // Made unsigned before the shift, so a time before 1970 splits into plain two's complement
  // halves: -1 gives FFFFFFFF twice.
  put32(item, static_cast<uint32_t>(static_cast<uint64_t>(seconds) >> 32));
  put32(item, nanos);
  put16(item, static_cast<uint16_t>(target.size()));
  item.insert(item.end(), target.begin(), target.end());
  // Only reserves zeroed room after the target; set_sizes fills it in later.
  if (flags & kiv::kUnixFlagSizes) item.resize(item.size() + kiv::kUnixSizesLength);
  return item;
}

// Call this once the items are in fields.extended and before header_block, which takes their CRCs.
// Items are patched in place and keep their length.
void set_sizes(HeaderFields& fields, uint64_t compressed_size, uint64_t original_size) {
  // A size above kSizeTooWide is stored as kSizeTooWide itself; the exact value then survives only
  // in an item that carries the sizes flag.
  auto narrow = [](uint64_t v) { return v <= kiv::kSizeTooWide ? static_cast<uint32_t>(v) : kiv::kSizeTooWide; };
  fields.compressed_size = narrow(compressed_size);
  fields.original_size = narrow(original_size);
  for (std::vector<uint8_t>& item : fields.extended) {
    // The length test comes first, because the tag and flag reads after it need those bytes to
    // exist.
    if (item.size() < kiv::kUnixItemFixed ||
        !std::equal(std::begin(kiv::kUnixTag), std::end(kiv::kUnixTag), item.begin()) ||
        !(item[kiv::kUnixOffFlags] & kiv::kUnixFlagSizes))
      continue;
    // The sizes start right after the target, whose length is stored low byte first: bytes 05 01
    // mean 5 + 256 = 261.
    const size_t at =
        kiv::kUnixItemFixed + (item[kiv::kUnixOffTargetLength] | item[kiv::kUnixOffTargetLength + 1] << 8);
    std::vector<uint8_t> sizes;
    put32(sizes, static_cast<uint32_t>(compressed_size));
    put32(sizes, static_cast<uint32_t>(compressed_size >> 32));
    put32(sizes, static_cast<uint32_t>(original_size));
    put32(sizes, static_cast<uint32_t>(original_size >> 32));
    std::copy(sizes.begin(), sizes.end(), item.begin() + static_cast<long>(at));
  }
}

// The strings carry no lengths, only a closing zero, so their order is fixed and an empty one
// still takes its zero byte. None may contain a zero, and the one-byte count limits args to 255.
std::vector<uint8_t> install_item(uint8_t folder_rule, const std::string& run_path, const std::string& folder_name,
                                  const std::string& licence, const std::vector<std::string>& args) {
  std::vector<uint8_t> item(std::begin(kiv::kInstallTag), std::end(kiv::kInstallTag));
  item.push_back(kiv::kInstallVersion);
  item.push_back(folder_rule);
  item.push_back(static_cast<uint8_t>(args.size()));
  auto text = [&item](const std::string& t) {
    item.insert(item.end(), t.begin(), t.end());
    item.push_back(0);
  };
  text(run_path);
  text(folder_name);
  text(licence);
  for (const std::string& a : args) text(a);
  return item;
}

std::vector<uint8_t> header_block(const HeaderFields& f) {
  std::vector<uint8_t> basic;
  // The fixed fields take 8 single bytes, 4 * 4 and 3 * 2, which makes 30 with this byte included.
  basic.push_back(f.first_size);
  basic.push_back(f.archiver_version);
  basic.push_back(f.min_version);
  basic.push_back(f.host_os);
  basic.push_back(f.flags);
  basic.push_back(f.method);
  basic.push_back(f.file_type);
  basic.push_back(f.garble_modifier);
  put32(basic, f.timestamp);
  put32(basic, f.compressed_size);
  put32(basic, f.original_size);
  put32(basic, f.file_crc);
  put16(basic, f.base_offset);
  put16(basic, f.attributes);
  put16(basic, f.extra_word);
  // A first_size other than 30 moves the path; the bytes in between are zero.
  basic.resize(f.first_size, 0);
  basic.insert(basic.end(), f.path.begin(), f.path.end());
  basic.push_back(0);
  basic.insert(basic.end(), f.comment.begin(), f.comment.end());
  basic.push_back(0);

  std::vector<uint8_t> block;
  put16(block, kiv::kHeaderId);
  // Counts both closing zeros but not the id, this field or the CRC: first_size 30, path "a.txt"
  // and no comment give 30 + 6 + 1 = 37.
  put16(block, static_cast<uint16_t>(basic.size()));
  block.insert(block.end(), basic.begin(), basic.end());
  put32(block, crc32_of(basic.data(), basic.size()));
  for (const auto& ext : f.extended) {
    // An extended item must not be empty, since its zero size would read as the end of the list.
    put16(block, static_cast<uint16_t>(ext.size()));
    block.insert(block.end(), ext.begin(), ext.end());
    put32(block, crc32_of(ext.data(), ext.size()));
  }
  put16(block, 0);
  return block;
}

void ArchiveWriter::main_header(const HeaderFields& fields) {
  HeaderFields main = fields;
  main.file_type = kiv::kTypeMainHeader;
  auto block = header_block(main);
  out_.insert(out_.end(), block.begin(), block.end());
}

void ArchiveWriter::data(const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  out_.insert(out_.end(), p, p + count);
}

// A zero basic_size marks the end, with no CRC after it. A block from header_block cannot look
// like this, as its two closing zeros alone make the size at least 2.
void ArchiveWriter::end_marker() {
  put16(out_, kiv::kHeaderId);
  put16(out_, 0);
}

}  // namespace pack
