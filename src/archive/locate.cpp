// Finding the archive inside the module's own file, and the byte readers of
// the archive stream.
//
// The archive is appended behind the module, so its position is not known
// when the module is built. The scan walks a window of file positions and
// takes the first place where a header id (0x60 0xEA) is followed by a basic
// header whose CRC-32 holds. It reads byte by byte through the stream's
// buffer and seeks only at its start, after a failed candidate and once on
// success. A failed candidate resumes the scan one byte after its 0x60, not
// behind its claimed header, so a false candidate whose claimed block
// covers the real header cannot hide it.
//
// Every read of a header goes through arc_read_byte; the end of the file or
// a read error there ends the run, so no caller ever sees a short header.
#include "archive/archive.h"
#include "console/console.h"
#include "console/messages.h"
#include "platform/platform.h"

namespace {

void seek_to(long position) {
  if (plat_seek(archive.stream, position, SEEK_SET) != 0) fatal_error(MSG_READ_FAILED);
}

}  // namespace

int arc_read_byte() {
  // fread of one byte from the stream's buffer, as getc would (one import
  // fewer for the module).
  unsigned char c;
  if (fread(&c, 1, 1, archive.stream) != 1) fatal_error(MSG_READ_FAILED);
  return c;
}

uint16_t arc_read_word() {
  unsigned lo = static_cast<unsigned>(arc_read_byte());
  unsigned hi = static_cast<unsigned>(arc_read_byte());
  return static_cast<uint16_t>(lo | hi << 8);
}

uint32_t arc_read_dword() {
  uint32_t lo = arc_read_word();
  uint32_t hi = arc_read_word();
  return lo | hi << 16;
}

size_t arc_read_block(void* buffer, uint16_t count) {
  size_t got = fread(buffer, 1, count, archive.stream);
  crc32_update(buffer, got);
  return got;
}

void locate_archive(long first, long end) {
  long p = first;
  for (;;) {
    seek_to(p);
    int c = arc_read_byte();  // always the byte at p
    bool candidate = false;
    while (p < end) {
      if (c == 0x60) {
        c = arc_read_byte();
        if (c == 0xEA) {
          candidate = true;
          break;
        }
        p++;  // c is already the byte at the new p: in 60 60 EA the second 60 starts it
      } else {
        c = arc_read_byte();
        p++;
      }
    }
    if (!candidate) break;

    uint16_t size = arc_read_word();
    if (size <= kiv::kMaxBasicSize) {
      running_crc = 0xFFFFFFFFu;
      arc_read_block(archive.header_buffer, size);
      uint32_t stored = arc_read_dword();
      if (stored == (running_crc ^ 0xFFFFFFFFu)) {
        seek_to(p);
        return;
      }
    }
    p++;
    if (p >= end) break;
  }
  fatal_error(MSG_BAD_ARCHIVE_HEADER);
}
