// What the fuzz targets share: the run's ends turned into returns, the
// 5-second wait skipped, the module's output sent to the null device, and
// input bytes presented as a real file stream (a seek past the end of a
// file succeeds and the next read fails, as on disk; an in-memory stream
// would refuse the seek instead).
//
// A fatal error ends in plat_exit; the exit hook jumps back into the target
// with longjmp, so it never returns into the module. The module keeps no
// resource across that jump: its state lives in its static records, which
// the next input sets up afresh.
#pragma once

#include <setjmp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "archive/archive.h"
#include "platform/platform.h"

namespace fuzz {

inline jmp_buf exit_jump;
inline unsigned sleep_requests;

[[noreturn]] inline void exit_to_target(int code) { longjmp(exit_jump, 1000 + code); }
inline void count_sleep(unsigned) { sleep_requests++; }

// Once per process.
inline void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  crc32_make_table();
  plat_set_exit_hook(exit_to_target);
  plat_set_sleep_hook(count_sleep);
  FILE* null_out = freopen("/dev/null", "w", stdout);
  if (null_out == nullptr) abort();
}

// A stream over the bytes, read-only, positioned at 0, buffered through
// archive.stream_buffer as the module buffers its own file.
inline FILE* open_bytes(const uint8_t* data, size_t size) {
  static int fd = -1;
  if (fd < 0) fd = memfd_create("fuzz-input", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  FILE* f = fdopen(dup(fd), "rb");
  if (f == nullptr) abort();
  setvbuf(f, reinterpret_cast<char*>(archive.stream_buffer), _IOFBF, sizeof archive.stream_buffer);
  fseek(f, 0, SEEK_SET);
  return f;
}

}  // namespace fuzz
