// The terminal filter for names and comments (see shown_text.h). The UTF-8
// check follows the well-formed byte sequences: a lead byte C2-F4 and the
// continuation bytes that may follow it, with the narrower second-byte ranges
// after E0, ED, F0 and F4 that exclude overlong forms, surrogates and code
// points above U+10FFFF.
#include "common/shown_text.h"

namespace {

bool continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The length of the well-formed UTF-8 sequence at p, or 0 when there is none.
int utf8_length(const unsigned char* p) {
  const unsigned char c = p[0];
  int length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (p[1] < low || p[1] > high) return 0;
  // The terminator is no continuation byte, so nothing is read beyond it.
  for (int i = 2; i < length; i++) {
    if (!continuation(p[i])) return 0;
  }
  return length;
}

}  // namespace

int shown_unit(const unsigned char* p, bool keep_lines) {
  const unsigned char c = p[0];
  if (c < 0x20) return keep_lines && (c == '\t' || c == '\n' || c == '\r') ? 1 : -1;
  if (c == 0x7F) return -1;
  if (c < 0x80) return 1;
  const int length = utf8_length(p);
  if (length == 2 && c == 0xC2 && p[1] <= 0x9F) return -2;  // a C1 control
  if (length > 0) return length;
  return c <= 0x9F ? -1 : 1;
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
