// Fuzz target: the ELF and PE image-end readers on arbitrary bytes, read
// through a callback that counts what is asked of it. A reader must never
// ask for bytes without bound (a header's counts are read from the file),
// and what it answers must hold together: an image end or -1, and an
// archive limit that is never before the image end and, past it, never
// beyond the file, unless there is none (INT64_MAX).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/image_end.h"

namespace {

struct Source {
  const uint8_t* data;
  size_t size;
  uint64_t reads, bytes;
};

bool read_at(const void* source, uint64_t offset, void* buf, size_t n) {
  Source* s = static_cast<Source*>(const_cast<void*>(source));
  s->reads++;
  s->bytes += n;
  if (offset > s->size || n > s->size - offset) return false;
  memcpy(buf, s->data + offset, n);
  return true;
}

// At most one read per PE section (the count is 16 bits) and a few more;
// the ELF reader reads each table whole into a 64 KiB buffer.
constexpr uint64_t kMaxReads = 65535 + 16;
constexpr uint64_t kMaxBytes = 65535 * 40 + 4 * 65536 + 4096;

void check(const Source& s, int64_t end, int64_t limit, bool with_limit) {
  if (s.reads > kMaxReads || s.bytes > kMaxBytes) abort();
  if (end < -1) abort();
  if (end < 0 || !with_limit) return;
  if (limit == INT64_MAX) return;
  // A limit past the image end is a certificate table's start, inside the
  // file; the image end itself (no room) may lie anywhere.
  if (limit < end || (limit > end && static_cast<uint64_t>(limit) > s.size)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Source elf{data, size, 0, 0};
  check(elf, elf_image_end(read_at, &elf), 0, false);
  Source pe{data, size, 0, 0};
  int64_t limit = -2;
  const int64_t end = pe_image_end(read_at, &pe, &limit);
  check(pe, end, limit, true);
  if (end >= 0 && limit == -2) abort();  // an image end always comes with its limit
  Source either{data, size, 0, 0};
  int64_t either_limit = -2;
  const int64_t either_end = image_end(read_at, &either, &either_limit);
  if (either.reads > 2 * kMaxReads) abort();
  if (either_end >= 0 && either_limit < either_end) abort();
  return 0;
}
