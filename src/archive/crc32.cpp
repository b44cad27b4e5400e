// CRC-32 (reflected polynomial 0xEDB88320, all-ones start, complemented
// result: the CRC of zlib and IEEE 802.3).
//
// Every byte that the module extracts or tests passes through here, so the
// update works by "slicing": eight tables, each the one before it advanced by
// one more zero byte, let one pass fold eight input bytes into the CRC with
// eight independent lookups instead of eight dependent ones. Table 0 is the
// ordinary byte table; the remainder of a stretch (fewer than eight bytes)
// goes through the plain byte loop with it. The bytes are combined one by
// one, never loaded as words, so the result does not depend on the host's
// byte order or on the alignment of the buffer.
//
// The tables are computed once at start-up by crc32_make_table (8 KiB of
// zero-initialised storage, so nothing of them sits in the module's file).
#include "archive/archive.h"

uint32_t running_crc;

namespace {

uint32_t crc_tables[8][256];

// Folds count bytes into crc (the running, not yet complemented value).
uint32_t feed(uint32_t crc, const unsigned char* p, size_t count) {
  const uint32_t(&t)[8][256] = crc_tables;
  while (count >= 8) {
    uint32_t lo = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    count -= 8;
  }
  while (count > 0) {
    crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFF];
    p++;
    count--;
  }
  return crc;
}

}  // namespace

void crc32_make_table() {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t r = i;
    for (int bit = 0; bit < 8; bit++) {
      r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    }
    crc_tables[0][i] = r;
  }
  // Table k gives the effect of a byte followed by k zero bytes.
  for (int k = 1; k < 8; k++) {
    for (int i = 0; i < 256; i++) {
      uint32_t prev = crc_tables[k - 1][i];
      crc_tables[k][i] = (prev >> 8) ^ crc_tables[0][prev & 0xFF];
    }
  }
}

void crc32_update(const void* bytes, size_t count) {
  running_crc = feed(running_crc, static_cast<const unsigned char*>(bytes), count);
}

uint32_t crc32_feed(uint32_t crc, const void* bytes, size_t count) {
  return feed(crc, static_cast<const unsigned char*>(bytes), count);
}

uint32_t crc32_table_entry(unsigned index) { return crc_tables[0][index & 0xFF]; }
