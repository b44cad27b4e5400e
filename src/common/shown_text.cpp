// The terminal filter for names and comments (see shown_text.h). A byte
// sequence is UTF-8 when it decodes to a character in its shortest form: a
// lead byte C2-F4, the continuation bytes it calls for, and a code point
// that is no surrogate and at most U+10FFFF.
#include "common/shown_text.h"

int shown_unit(const unsigned char* p, bool keep_lines) {
  const unsigned c = p[0];
  // Tab, line feed and carriage return are bits 9, 10 and 13.
  if (c < 0x20) return keep_lines && (0x2600u >> c & 1) ? 1 : -1;
  if (c < 0x7F) return 1;
  if (c >= 0xC2 && c <= 0xF4) {
    // A lead byte and its continuation bytes (the terminator is none, so
    // nothing is read beyond it), decoded; an overlong form, a surrogate or
    // a code point above U+10FFFF is no character.
    static const unsigned kLeast[] = {0x80, 0x800, 0x10000};
    const int length = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    unsigned code = c & (0x7Fu >> length);
    int i = 1;
    while (i < length && (p[i] & 0xC0) == 0x80) code = code << 6 | (p[i++] & 0x3F);
    if (i == length && code >= kLeast[length - 2] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
      return code < 0xA0 ? -length : length;  // U+0080-U+009F: a C1 control
    }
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
