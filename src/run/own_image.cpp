// Where the module's archive comes from: its own executable file.
//
// The archive is found by scanning a window that starts where the module's
// own executable image ends, as its headers record it: the module's own
// bytes are never taken for an archive, and whatever a builder puts between
// the image and the archive may be up to the window's span long. Kept apart
// from the pass over the archive so that unkiv, which runs that same pass
// over a file it is given, links its own pair instead of this one.
#include <climits>

#include "archive/archive.h"
#include "platform/platform.h"
#include "run/run.h"

FILE* open_archive_file(const char* path) { return plat_open_read(path); }

void find_archive(FILE* stream) {
  int64_t limit = INT64_MAX;
#if VUVODO_OWN_IMAGE_LOADED
  const long image_end = plat_own_image_end(stream, &limit);
#else
  // A harness that runs this pass over a file of its own (the fuzzers) has
  // that file's headers read.
  const long image_end = plat_image_end(stream, &limit);
#endif
  if (image_end >= 0) {
    // A signed image's certificates follow the archive; nothing of them is
    // read as the archive's.
    archive.limit = limit < INT64_MAX ? limit : 0;
    long end = image_end + kiv::kScanSpan;
    if (end > limit) end = static_cast<long>(limit);
    locate_archive(image_end, end);
  } else {
    // No executable headers to go by: the fixed window, set for a module of
    // 21,040 bytes whose archive follows two bytes behind it.
    locate_archive(kiv::kLegacyScanFirst, kiv::kLegacyScanEnd);
  }
}
