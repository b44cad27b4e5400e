// The module's texts that more than one place prints, spelled once, so that
// the same failure always reads the same. They are macros rather than
// constants so that the printf-style calls that print them keep checking
// their formats; a text with a name is joined as MSG_CANT_OPEN "\n".
#pragma once

#define MSG_BAD_ARCHIVE_HEADER "Bad archive header"
#define MSG_READ_FAILED "Can't read file!  Damaged file?"
#define MSG_WRITE_FAILED "Can't write file!  Disk full?"
#define MSG_CANT_OPEN "Can't open %s"
#define MSG_CANT_MAKE_DIR "Can't make directory %s\n"
