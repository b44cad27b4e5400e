// Names that Windows gives a meaning of their own. A stored path comes from
// a stranger, and on Windows some names written into a folder do not make a
// file there: a device name opens the device, with any extension ("nul.txt"
// is the null device): CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9 and the
// forms with a superscript digit (COM¹, COM², COM³, LPT¹, LPT², LPT³), as
// the documented list of reserved names has them, and CONIN$ and CONOUT$;
// a colon names an alternate data stream of another file; trailing dots and
// blanks are dropped, so "a.txt." writes "a.txt"; and '?', '*', '<', '>',
// '|', '"' and control characters are no part of any name (a "\\?\" or
// "\\.\" prefix, once its separators are dropped, shows as such a
// component). Extraction refuses them as it refuses "..".
//
// Names are judged as Windows reads them: in wide characters, after the
// stored bytes are read as UTF-8 or in the OEM code page, so a superscript
// digit is found whichever byte the code page gives it.
//
// A pure function with no state, so it is tested on any host.
#pragma once

// True when some component of the path (separated by '\' or '/') is one of
// the names above.
bool has_windows_special_name(const wchar_t* path);
