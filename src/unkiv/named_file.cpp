// Where unkiv's archive comes from: the file it is given, which it never
// runs.
//
// The file may be a self-extracting file for any target (its executable
// image ends where its own headers say, whatever machine it was built for)
// or a bare archive, which has no such headers and is scanned from its
// first byte. The window is the module's, cut at the end of the file:
// where the module itself would run off the end of its file, a file that
// holds no archive is simply no archive, "Bad archive header", as it is for
// anything that is not a regular file. A pipe or a device is opened
// without waiting for a writer and refused before a byte is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "archive/archive.h"
#include "common/image_end.h"
#include "console/messages.h"
#include "run/run.h"

namespace {

bool read_at(const void* source, uint64_t offset, void* buf, size_t n) {
  const int fd = *static_cast<const int*>(source);
  if (offset > static_cast<uint64_t>(LLONG_MAX)) return false;
  return pread(fd, buf, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
}

// Where the image of the file ends, or 0 when it is no executable image;
// *limit gets the first byte the archive may not reach (a signed Windows
// file's certificate table).
int64_t image_end(int fd, int64_t* limit) {
  const int64_t end = ::image_end(read_at, &fd, limit);
  if (end >= 0) return end;
  *limit = INT64_MAX;
  return 0;
}

}  // namespace

FILE* open_archive_file(const char* path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // Reads of a regular file block as usual; anything else is refused by
  // find_archive before it is read.
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* stream = fdopen(fd, "rb");
  if (stream == nullptr) close(fd);
  return stream;
}

void find_archive(FILE* stream) {
  const int fd = fileno(stream);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) fatal_error(MSG_BAD_ARCHIVE_HEADER);
  int64_t limit = INT64_MAX;
  const int64_t first = image_end(fd, &limit);
  // A candidate's 0x60 0xEA must lie wholly inside the file, and before a
  // signed file's certificates.
  int64_t end = first + kiv::kScanSpan;
  if (end > st.st_size - 1) end = st.st_size - 1;
  if (end > limit) end = limit;
  archive.limit = limit < st.st_size ? limit : 0;
  if (first >= end || end > LONG_MAX) fatal_error(MSG_BAD_ARCHIVE_HEADER);
  locate_archive(static_cast<long>(first), static_cast<long>(end));
}
