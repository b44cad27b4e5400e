// The terminal filter for names and comments (see shown_text.h). The UTF-8
// check follows the well-formed byte sequences: a lead byte C2-F4 and the
// continuation bytes that may follow it, with the narrower second-byte ranges
// after E0, ED, F0 and F4 that leave out overlong forms, surrogates and code
// points above U+10FFFF.
#include "common/shown_text.h"

int shown_unit(const unsigned char* p, bool keep_lines) {
  const unsigned c = p[0];
  // Tab, line feed and carriage return are bits 9, 10 and 13.
  if (c < 0x20) return keep_lines && (0x2600u >> c & 1) ? 1 : -1;
  if (c < 0x7F) return 1;
  if (c >= 0xC2 && c <= 0xF4) {
    // A lead byte: the range its second byte must lie in, then continuation
    // bytes. The terminator is none of them, so nothing is read beyond it.
    const int length = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const unsigned low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    const unsigned high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    int i = 1;
    if (p[1] >= low && p[1] <= high) {
      for (i = 2; i < length && (p[i] & 0xC0) == 0x80; i++) {
      }
    }
    if (i == length) return c == 0xC2 && p[1] <= 0x9F ? -2 : length;  // C2 80-9F: a C1 control
  }
  // DEL, and a byte 0x80-0x9F outside a sequence; every other byte passes.
  return c == 0x7F || (c >= 0x80 && c <= 0x9F) ? -1 : 1;
}

size_t shown_text(const char* text, char* out, bool keep_lines) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  size_t n = 0;
  while (*p != 0) {
    int unit = shown_unit(p, keep_lines);
    if (unit < 0) {
      out[n++] = '?';
      p += -unit;
    } else {
      // Copied forward: out never runs ahead of p, so in place is safe.
      for (int i = 0; i < unit; i++) out[n++] = static_cast<char>(*p++);
    }
  }
  out[n] = '\0';
  return n;
}
