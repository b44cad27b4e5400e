// Names that Windows gives a meaning of their own. A stored path comes from
// a stranger, and on Windows some names written into a folder do not make a
// file there: a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$,
// CONOUT$, with any extension: "nul.txt" is the null device) opens the
// device; a colon names an alternate data stream of another file; trailing
// dots and blanks are dropped, so "a.txt." writes "a.txt"; and '?', '*',
// '<', '>', '|', '"' and control characters are no part of any name (a
// "\\?\" or "\\.\" prefix, once its separators are dropped, shows as such a
// component). Extraction refuses them as it refuses "..".
//
// A pure function with no state, so it is tested on any host.
#pragma once

// True when some component of the path (separated by '\' or '/') is one of
// the names above.
bool has_windows_special_name(const char* path);
