// The length of a zero-terminated text, as strlen gives it. The module
// counts its texts (names, paths, passwords; all short) with this one small
// function of its own rather than the C library's strlen: about 60 bytes
// of dynamic-linking tables less, and a direct call at each of its twenty
// places.
#pragma once

#include <cstddef>

size_t text_length(const char* text);
