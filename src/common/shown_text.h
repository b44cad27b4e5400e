// What of a name may reach a terminal. Names come from strangers (a stored
// path, a file found on disk, our own file name), and a terminal acts on the
// control characters in what it is given: escape sequences can set the
// window title, clear the screen or write text that looks like our own
// verdicts. Before a name is shown every control character becomes '?':
//
// - the C0 controls 0x00-0x1F (tab, CR and LF as well: a name is one line)
//   and DEL 0x7F;
// - the C1 controls U+0080-U+009F written in UTF-8 (C2 80 to C2 9F), one '?'
//   for the two bytes;
// - any byte 0x80-0x9F that is not part of a valid UTF-8 sequence (a raw
//   0x9B is CSI on an 8-bit terminal).
//
// Valid UTF-8 and every other byte pass unchanged, so names in any language
// show as they are. Comments keep their layout: with keep_lines, tab, LF and
// CR pass.
//
// Pure functions with no state, shared by the module and the builder.
#pragma once

#include <cstddef>

// The next unit of text at p (p[0] is not the terminator): n > 0 when its
// first n bytes are shown as they are, n < 0 when its first -n bytes are
// shown as one '?'.
int shown_unit(const unsigned char* p, bool keep_lines);

// Writes the shown form of the zero-terminated text into out, terminated,
// and returns its length. It is never longer than the text, so out may be
// the text itself or any buffer of strlen(text) + 1 bytes.
size_t shown_text(const char* text, char* out, bool keep_lines = false);
