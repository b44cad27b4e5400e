#include "common/windows_names.h"

#include <cstddef>

namespace {

wchar_t upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

bool same(const wchar_t* s, size_t n, const char* word) {
  size_t i = 0;
  for (; i < n && word[i] != '\0'; i++)
    if (upper(s[i]) != static_cast<wchar_t>(word[i])) return false;
  return i == n && word[i] == '\0';
}

// The device names, compared with the part before the first dot, less the
// blanks Windows drops at its end.
bool is_port_digit(wchar_t c) {
  return (c >= L'0' && c <= L'9') || c == 0x00B9 || c == 0x00B2 || c == 0x00B3;  // or superscript 1, 2, 3
}

bool is_device(const wchar_t* s, size_t n) {
  size_t base = 0;
  while (base < n && s[base] != L'.') base++;
  while (base > 0 && s[base - 1] == L' ') base--;
  static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* d : devices)
    if (same(s, base, d)) return true;
  return base == 4 && (same(s, 3, "COM") || same(s, 3, "LPT")) && is_port_digit(s[3]);
}

bool is_special(const wchar_t* s, size_t n) {
  if (n == 0) return false;  // doubled separators name nothing new
  for (size_t i = 0; i < n; i++) {
    const wchar_t c = s[i];
    if (c < 0x20 || c == L':' || c == L'?' || c == L'*' || c == L'<' || c == L'>' || c == L'|' || c == L'"')
      return true;
  }
  if (s[n - 1] == L'.' || s[n - 1] == L' ') return true;
  return is_device(s, n);
}

}  // namespace

bool has_windows_special_name(const wchar_t* path) {
  const wchar_t* start = path;
  for (;;) {
    const wchar_t* end = start;
    while (*end != L'\0' && *end != L'\\' && *end != L'/') end++;
    if (is_special(start, static_cast<size_t>(end - start))) return true;
    if (*end == L'\0') return false;
    start = end + 1;
  }
}
