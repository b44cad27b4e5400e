// See text.h.
#include "common/text.h"

size_t text_length(const char* text) {
  const char* p = text;
  while (*p != '\0') p++;
  return static_cast<size_t>(p - text);
}
