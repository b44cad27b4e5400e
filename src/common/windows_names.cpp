/*
 * Splits a path at either separator and tests each component on its own, stopping at the first one
 * Windows would treat specially.
 */
#include "common/windows_names.h"

#include <cstddef>

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only s is folded, so word must be upper case; both must end together, so neither "CO" nor "CONX"
// matches "CON".
bool same(const char* s, size_t n, const char* word) {
  size_t i = 0;
  for (; i < n && word[i] != '\0'; i++)
    if (upper(s[i]) != word[i]) return false;
  return i == n && word[i] == '\0';
}

// The device names, compared with the part before the first dot, less the
// blanks Windows drops at its end.
bool is_device(const char* s, size_t n) {
  // For "nul .txt" base stops at 4, then drops to 3.
  size_t base = 0;
  while (base < n && s[base] != '.') base++;
  while (base > 0 && s[base - 1] == ' ') base--;
  static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* d : devices)
    if (same(s, base, d)) return true;
  if (base == 4 && (same(s, 3, "COM") || same(s, 3, "LPT")) && s[3] >= '1' && s[3] <= '9') return true;
  return false;
}

bool is_special(const char* s, size_t n) {
  if (n == 0) return false;  // doubled separators name nothing new
  for (size_t i = 0; i < n; i++) {
    // Where char is signed, UTF-8 bytes would otherwise be negative and pass as controls.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == ':' || c == '?' || c == '*' || c == '<' || c == '>' || c == '|' || c == '"') return true;
  }
  // Also catches "." and "..".
  if (s[n - 1] == '.' || s[n - 1] == ' ') return true;
  return is_device(s, n);
}

}  // namespace

bool has_windows_special_name(const char* path) {
  const char* start = path;
  for (;;) {
    const char* end = start;
    while (*end != '\0' && *end != '\\' && *end != '/') end++;
    // Tested before the terminator check, so the last component counts too.
    if (is_special(start, static_cast<size_t>(end - start))) return true;
    if (*end == '\0') return false;
    start = end + 1;
  }
}
