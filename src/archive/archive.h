// Archive access: the KIV header reader and the scan that finds the archive
// inside the module's own file. The state is the header last read (entry)
// and the archive stream with its buffers (archive); every header read feeds
// the one CRC accumulator of common/crc32.h.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/crc32.h"
#include "common/install_item.h"
#include "common/kiv.h"

// The content of a Unix item behind its tag, as the archive lays it out
// (kiv.h), read into place: every host we build for is little-endian. The
// target gets a terminator behind its target_length bytes (once the sizes
// that may follow it have been taken).
struct [[gnu::packed]] UnixItem {
  uint8_t flags;
  uint16_t mode;  // st_mode & 07777
  int64_t seconds;
  uint32_t nanos;
  uint16_t target_length;
  char target[kiv::kMaxLinkTarget + kiv::kUnixSizesLength + 1];
};
static_assert(sizeof(UnixItem) == kiv::kUnixItemFixed - 4 + kiv::kMaxLinkTarget + kiv::kUnixSizesLength + 1);
static_assert(std::endian::native == std::endian::little);

// The header last read, main or local.
struct EntryHeader {
  uint16_t basic_size;
  uint32_t header_crc;
  // The basic header's first 12 bytes, as it lays them out: read in one
  // piece (header.cpp).
  uint8_t first_size;
  uint8_t archiver_version;
  uint8_t min_version;
  uint8_t host_os;
  uint8_t flags;
  uint8_t method;
  uint8_t file_type;
  uint8_t garble_modifier;
  uint32_t timestamp;
  // The basic header's 32-bit fields, or the sizes a sound Unix item
  // carries in full (wide_sizes 1); see entry_count.
  uint64_t compressed_size;
  uint64_t original_size;
  // Its bytes from the file's CRC on, as it lays them out, read in one
  // piece too.
  uint32_t file_crc;
  uint16_t base_offset;
  uint16_t attributes;
  int garbled;
  uint8_t wide_sizes;
  // (Everything above is all that decoding the entry's data reads: an entry
  // decoded again on several cores keeps that alone, see kDecodedPart.)
  char path[kiv::kMaxPath + 1];
  const char* base_name;  // view into path
  char comment[kiv::kMaxComment + 1];
  // From the entry's Unix item. unix_item is 0 when the header has none,
  // 1 when it was read and sound, 2 when it was damaged: then nothing of
  // it applies and the entry is a plain DOS entry.
  uint8_t unix_item;
  UnixItem item;
};
// The leading part of an EntryHeader that decoding its data reads.
constexpr size_t kDecodedPart = offsetof(EntryHeader, path);

// A size of the entry as the counts and the figures take it (bytes to copy
// or to produce, the listing's columns, the progress total): an item's
// 64-bit size as it is (below 2^63, or the item is damaged), a basic
// header's 32-bit field as a signed number, so that such fields of 2 GiB
// and more read as they always have: below zero, an entry no loop enters.
inline int64_t entry_count(const EntryHeader& h, uint64_t size) {
  return h.wide_sizes ? static_cast<int64_t>(size) : static_cast<int32_t>(static_cast<uint32_t>(size));
}

struct ArchiveState {
  FILE* stream;  // the module's own file, "rb", fully buffered
  // The first byte that no header or entry data may reach (a signed Windows
  // file's certificate table starts there: bytes that anyone may change
  // without breaking the signature); 0 when only the file's end bounds it.
  int64_t limit;
  // From the main header's installer item: 0 none, 1 sound (settings then
  // point into install_item, the item's content behind its tag), 2 damaged
  // (nothing of it is used).
  uint8_t installer;
  InstallSettings install;
  // The buffers last, so that the rest is reached with small offsets.
  unsigned char header_buffer[kiv::kMaxBasicSize];
  unsigned char install_item[kiv::kMaxItemContent];
  unsigned char stream_buffer[kiv::kArchiveBufferSize];
};

extern EntryHeader entry;
extern ArchiveState archive;

// Byte readers of archive.stream; the end of the file ends the run.
int arc_read_byte();
uint16_t arc_read_word();
uint32_t arc_read_dword();
size_t arc_read_block(void* buffer, uint16_t count);

// Leaves archive.stream on the main header: the first position p in
// [first, end) where 0x60 0xEA is followed by a basic header whose CRC holds.
void locate_archive(long first, long end);

int read_header(int is_main);
// True when the current entry carries a sound Unix item that makes it a
// symbolic link.
bool entry_is_link();
void skip_entry_data();
