// The header reader: turns the next header block of the archive stream into
// the entry record.
//
// A block is the id, basic_size, the basic header (28 bytes of fixed fields,
// then the path and the comment, each zero-terminated), its CRC-32 and a run
// of extended headers, which are passed over unread. The basic header is
// read whole into header_buffer and checked before anything of it is used.
//
// Nothing is taken from beyond the basic_size bytes just read: the buffer
// may still hold the tail of an earlier, longer header there. A header must
// declare its full fixed part (first_size at least 28) and keep it inside
// the block, else it is refused as a bad header. A path or comment that has
// no terminator inside the block ends at the block's end; the comment then
// is empty. The path keeps at most 511 characters and the comment 2047,
// and a cut path does not move the comment, which starts behind the stored
// path's terminator.
#include <cstring>

#include "archive/archive.h"
#include "console/console.h"

namespace {

uint16_t get16(const unsigned char* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }

uint32_t get32(const unsigned char* b) {
  return static_cast<uint32_t>(get16(b)) | static_cast<uint32_t>(get16(b + 2)) << 16;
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

void clear_bit7(char* text) {
  for (; *text != '\0'; text++) *text = static_cast<char>(static_cast<unsigned char>(*text) & 0x7F);
}

}  // namespace

int read_header(int is_main) {
  if (arc_read_word() != kiv::kHeaderId) fatal_error("Bad archive header");
  entry.basic_size = arc_read_word();
  if (entry.basic_size == 0) return 0;
  if (entry.basic_size > kiv::kMaxBasicSize) fatal_error("Bad archive header");

  unsigned char* b = archive.header_buffer;
  running_crc = 0xFFFFFFFFu;
  arc_read_block(b, entry.basic_size);
  entry.header_crc = arc_read_dword();
  if (entry.header_crc != (running_crc ^ 0xFFFFFFFFu)) fatal_error("Header data error");

  const size_t size = entry.basic_size;
  if (b[kiv::kOffFirstSize] < kiv::kFixedFieldsRead || b[kiv::kOffFirstSize] > size) {
    fatal_error("Bad archive header");
  }
  entry.first_size = b[kiv::kOffFirstSize];
  entry.archiver_version = b[kiv::kOffArchiverVersion];
  entry.min_version = b[kiv::kOffMinVersion];
  entry.host_os = b[kiv::kOffHostOs];
  entry.flags = b[kiv::kOffFlags];
  entry.method = b[kiv::kOffMethod];
  entry.file_type = b[kiv::kOffFileType];
  entry.garble_modifier = b[kiv::kOffGarbleModifier];
  entry.timestamp = get32(b + kiv::kOffTimestamp);
  entry.compressed_size = get32(b + kiv::kOffCompressedSize);
  entry.original_size = get32(b + kiv::kOffOriginalSize);
  entry.file_crc = get32(b + kiv::kOffFileCrc);
  entry.base_offset = get16(b + kiv::kOffBaseOffset);
  entry.attributes = get16(b + kiv::kOffAttributes);

  size_t comment_at = copy_text(b, entry.first_size, size, entry.path, kiv::kMaxPath);
  if (entry.host_os != kiv::kHostMsDos) clear_bit7(entry.path);
  // After the bit-7 clearing, so that a byte it turned into '/' is converted too.
  if (entry.flags & kiv::kFlagSlashSeparator) {
    for (char* c = entry.path; *c != '\0'; c++) {
      if (*c == '/') *c = '\\';
    }
  }
  // An offset beyond the kept path names no base; it points at the terminator.
  size_t path_length = strlen(entry.path);
  entry.base_name = entry.path + (entry.base_offset <= path_length ? entry.base_offset : path_length);
  entry.garbled = (entry.flags & kiv::kFlagGarbled) ? 1 : 0;

  copy_text(b, comment_at, size, entry.comment, kiv::kMaxComment);
  if (entry.host_os != kiv::kHostMsDos) clear_bit7(entry.comment);

  if (is_main && (entry.flags & kiv::kFlagSecured)) {
    archive.secured = 1;
    archive.envelope_position = entry.file_crc;
  }

  // Extended headers: size, content and CRC, passed over without a check.
  for (uint16_t ext = arc_read_word(); ext != 0; ext = arc_read_word()) {
    if (fseek(archive.stream, static_cast<long>(ext) + 4, SEEK_CUR) != 0) {
      fatal_error("Can't read file!  Damaged file?");
    }
  }
  return 1;
}

void skip_entry_data() {
  // A seek that fails leaves the stream where it was; going on from there
  // would read entry data as headers, so it ends the run like a failed read.
  // (A seek beyond the end of a file succeeds; the next read then fails.)
  if (fseek(archive.stream, static_cast<long>(entry.compressed_size), SEEK_CUR) != 0) {
    fatal_error("Can't read file!  Damaged file?");
  }
}
