// The header reader: turns the next header block of the archive stream into
// the entry record.
//
// A block is the id, basic_size, the basic header (28 bytes of fixed fields,
// then the path and the comment, each zero-terminated), its CRC-32 and a run
// of extended headers. The basic header is read whole into header_buffer
// and checked before anything of it is used.
//
// Of the extended headers only a local header's first Unix item is read
// (tag, then flags, mode, time and link target, and an entry's 64-bit sizes
// where it carries them; kiv.h has the layout): into the entry's fixed
// UnixItem, its CRC checked before anything of it is taken.
// An item that fails its CRC, is too large for the record or does not hold
// together (a target longer than the item, nanoseconds of a second or more)
// marks the entry as damaged, and none of it is used. Of the main header's
// items only the first installer item is read, whole, into its buffer, and
// used once its CRC holds and it holds together. Every other item (a second
// one of ours too) is passed over unread, as other writers' items must be.
//
// Nothing is taken from beyond the basic_size bytes just read: the buffer
// may still hold the tail of an earlier, longer header there. A header must
// declare its full fixed part (first_size at least 28) and keep it inside
// the block, else it is refused as a bad header. A path or comment that has
// no terminator inside the block ends at the block's end; the comment then
// is empty. The path keeps at most 511 characters and the comment 2047,
// and a cut path does not move the comment, which starts behind the stored
// path's terminator.
#include <bit>
#include <cstring>

#include "archive/archive.h"
#include "console/console.h"
#include "console/messages.h"
#include "platform/platform.h"

namespace {

// Every host we build for is little-endian, like the archive, so a field is
// one load.
static_assert(std::endian::native == std::endian::little);

// The record's copies of the basic header's fixed fields, as they lie in it.
#define VUVODO_LAID_OUT(field, at) \
  static_assert(offsetof(EntryHeader, field) - offsetof(EntryHeader, first_size) == (at), #field)
VUVODO_LAID_OUT(first_size, kiv::kOffFirstSize);
VUVODO_LAID_OUT(archiver_version, kiv::kOffArchiverVersion);
VUVODO_LAID_OUT(min_version, kiv::kOffMinVersion);
VUVODO_LAID_OUT(host_os, kiv::kOffHostOs);
VUVODO_LAID_OUT(flags, kiv::kOffFlags);
VUVODO_LAID_OUT(method, kiv::kOffMethod);
VUVODO_LAID_OUT(file_type, kiv::kOffFileType);
VUVODO_LAID_OUT(garble_modifier, kiv::kOffGarbleModifier);
VUVODO_LAID_OUT(timestamp, kiv::kOffTimestamp);
#undef VUVODO_LAID_OUT
#define VUVODO_LAID_OUT(field, at) \
  static_assert(offsetof(EntryHeader, field) - offsetof(EntryHeader, file_crc) == (at)-kiv::kOffFileCrc, #field)
VUVODO_LAID_OUT(base_offset, kiv::kOffBaseOffset);
VUVODO_LAID_OUT(attributes, kiv::kOffAttributes);
#undef VUVODO_LAID_OUT
static_assert(kiv::kFixedFieldsRead == kiv::kOffAttributes + 2);

uint32_t get32(const unsigned char* b) {
  uint32_t v;
  memcpy(&v, b, sizeof v);
  return v;
}

// Copies the zero-terminated text at from (ending at limit at the latest)
// into out, at most cap characters, and returns the position behind the
// stored text's terminator (limit when it has none before limit).
size_t copy_text(const unsigned char* buf, size_t from, size_t limit, char* out, size_t cap) {
  size_t n = 0;
  size_t i = from;
  while (i < limit && buf[i] != 0) {
    if (n < cap) out[n++] = static_cast<char>(buf[i]);
    i++;
  }
  out[n] = '\0';
  return i < limit ? i + 1 : limit;
}

// An item that says it carries the entry's sizes must hold both, each
// below 2^63, and the basic header's fields must say the same as far as
// they can (the size, or kSizeTooWide for one they cannot hold): else
// readers of the item and readers of the fields alone would find the next
// header in different places. room is the item's length behind its fixed
// fields.
bool take_sizes(unsigned room) {
  if (!(entry.item.flags & kiv::kUnixFlagSizes)) return true;
  if (room - entry.item.target_length < kiv::kUnixSizesLength) return false;
  uint64_t sizes[2];
  memcpy(sizes, entry.item.target + entry.item.target_length, sizeof sizes);
  auto held = [](uint64_t size) { return size < kiv::kSizeTooWide ? size : kiv::kSizeTooWide; };
  if ((sizes[0] | sizes[1]) >> 63 || entry.compressed_size != held(sizes[0]) || entry.original_size != held(sizes[1])) {
    return false;
  }
  entry.compressed_size = sizes[0];
  entry.original_size = sizes[1];
  entry.wide_sizes = 1;
  return true;
}

// Reads one extended header whose size word has been read: of a local
// header, its first Unix item; of the main header, its first installer
// item. Returns the number of bytes still to pass over: all of them for an
// item that is not ours (or a second one of ours), none once ours has been
// read (its state then 1 when sound, 2 when damaged).
long read_item(unsigned size, int is_main) {
  unsigned char tag[sizeof kiv::kUnixTag];
  uint8_t& state = is_main ? archive.installer : entry.unix_item;
  if (size < sizeof tag || state != 0) return static_cast<long>(size) + 4;
  running_crc = 0xFFFFFFFFu;
  arc_read_block(tag, sizeof tag);
  if (get32(tag) != get32(is_main ? kiv::kInstallTag : kiv::kUnixTag)) return static_cast<long>(size);
  state = 2;
  const unsigned content = size - static_cast<unsigned>(sizeof tag);
  if (!is_main && content >= sizeof entry.item) return static_cast<long>(size);
  arc_read_block(is_main ? archive.install_item : reinterpret_cast<unsigned char*>(&entry.item),
                 static_cast<uint16_t>(content));
  if (arc_read_dword() != (running_crc ^ 0xFFFFFFFFu)) return 0;
  if (is_main) {
    if (read_install_item(archive.install_item, content, &archive.install)) state = 1;
    return 0;
  }
  const unsigned fixed = kiv::kUnixItemFixed - static_cast<unsigned>(sizeof tag);
  if (content >= fixed && entry.item.target_length <= content - fixed && entry.item.nanos < 1000000000u &&
      take_sizes(content - fixed)) {
    entry.unix_item = 1;
    entry.item.target[entry.item.target_length] = '\0';
  }
  return 0;
}

// The archive ends where archive.limit says at the latest: a header, or an
// entry's data (more bytes behind the header), reaching beyond it is read as
// a file that ends there.
void check_limit(uint64_t more) {
  if (archive.limit == 0) return;
  const int64_t at = plat_tell(archive.stream);
  if (at < 0 || at > archive.limit || more > static_cast<uint64_t>(archive.limit - at)) {
    fatal_error(MSG_READ_FAILED);
  }
}

void clear_bit7(char* text) {
  for (; *text != '\0'; text++) *text = static_cast<char>(static_cast<unsigned char>(*text) & 0x7F);
}

}  // namespace

int read_header(int is_main) {
  if (arc_read_word() != kiv::kHeaderId) fatal_error(MSG_BAD_ARCHIVE_HEADER);
  entry.basic_size = arc_read_word();
  if (entry.basic_size == 0) {
    check_limit(0);
    return 0;
  }
  if (entry.basic_size > kiv::kMaxBasicSize) fatal_error(MSG_BAD_ARCHIVE_HEADER);

  unsigned char* b = archive.header_buffer;
  running_crc = 0xFFFFFFFFu;
  arc_read_block(b, entry.basic_size);
  entry.header_crc = arc_read_dword();
  if (entry.header_crc != (running_crc ^ 0xFFFFFFFFu)) fatal_error("Header data error");

  const size_t size = entry.basic_size;
  if (b[kiv::kOffFirstSize] < kiv::kFixedFieldsRead || b[kiv::kOffFirstSize] > size) {
    fatal_error(MSG_BAD_ARCHIVE_HEADER);
  }
  // The fields up to the sizes, and those behind them, are laid out in the
  // record as in the header (checked at the top of this file), so each run is one copy.
  unsigned char* record = reinterpret_cast<unsigned char*>(&entry);
  memcpy(record + offsetof(EntryHeader, first_size), b, kiv::kOffCompressedSize);
  memcpy(record + offsetof(EntryHeader, file_crc), b + kiv::kOffFileCrc, kiv::kFixedFieldsRead - kiv::kOffFileCrc);
  entry.compressed_size = get32(b + kiv::kOffCompressedSize);
  entry.original_size = get32(b + kiv::kOffOriginalSize);

  size_t comment_at = copy_text(b, entry.first_size, size, entry.path, kiv::kMaxPath);
  if (entry.host_os != kiv::kHostMsDos) clear_bit7(entry.path);
  // After the bit-7 clearing, so that a byte it turned into '/' is converted too.
  if (entry.flags & kiv::kFlagSlashSeparator) {
    for (char* c = entry.path; *c != '\0'; c++) {
      if (*c == '/') *c = '\\';
    }
  }
  // An offset beyond the kept path names no base; it points at the terminator.
  // (Only as far as the offset is the path's length looked at.)
  size_t base = 0;
  while (base < entry.base_offset && entry.path[base] != '\0') base++;
  entry.base_name = entry.path + base;
  entry.garbled = (entry.flags & kiv::kFlagGarbled) ? 1 : 0;

  copy_text(b, comment_at, size, entry.comment, kiv::kMaxComment);
  if (entry.host_os != kiv::kHostMsDos) clear_bit7(entry.comment);

  // Extended headers: size, content and CRC. Ours is read, every other
  // one passed over without a check.
  entry.unix_item = 0;
  entry.wide_sizes = 0;
  for (uint16_t ext = arc_read_word(); ext != 0; ext = arc_read_word()) {
    long rest = read_item(ext, is_main);
    if (rest != 0 && plat_seek(archive.stream, rest, SEEK_CUR) != 0) fatal_error(MSG_READ_FAILED);
  }
  check_limit(is_main ? 0 : entry.compressed_size);
  // Where modes, times and links mean nothing, only the item's word on how
  // the names are written is kept (from a sound item); the entry is a plain
  // DOS entry, and a damaged item costs nothing, as when items were skipped.
  if (!plat_unix_items) {
    plat_names_utf8 = entry.unix_item == 1 && (entry.item.flags & kiv::kUnixFlagUtf8) != 0;
    entry.unix_item = 0;
  }
  return 1;
}

bool entry_is_link() { return entry.unix_item == 1 && (entry.item.flags & kiv::kUnixFlagLink) != 0; }

void skip_entry_data() {
  // A seek that fails leaves the stream where it was; going on from there
  // would read entry data as headers, so it ends the run like a failed read.
  // (A seek beyond the end of a file succeeds; the next read then fails.)
  // A short way is read through instead: it usually lies in the stream's
  // buffer already, where a seek would cost a system call each time.
  uint64_t n = entry.compressed_size;
  if (n <= sizeof archive.header_buffer) n -= fread(archive.header_buffer, 1, static_cast<size_t>(n), archive.stream);
  if (n != 0 && plat_seek(archive.stream, static_cast<int64_t>(n), SEEK_CUR) != 0) fatal_error(MSG_READ_FAILED);
}
