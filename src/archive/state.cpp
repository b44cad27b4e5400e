// The archive subsystem's records: the header last read and the archive
// stream with its buffers. Both are set up by the run and read everywhere,
// so they live at module level where a test can fill them directly.
#include "archive/archive.h"

EntryHeader entry;
ArchiveState archive;
