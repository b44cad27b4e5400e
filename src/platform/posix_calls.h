// The calls through which the POSIX host files create, open, change and
// remove files and folders (the host files' own; nothing else includes it).
//
// In the released module (VUVODO_DIRECT_CALLS) each goes straight to
// the kernel through syscall(), which the module imports anyway: every
// function imported from the C library costs the module about 70 bytes of
// dynamic-linking tables (90 on aarch64), and these add nothing to the
// kernel's call but errno, which syscall() sets alike. Everywhere else
// (unkiv, the tests, the fuzzers) they are the C library's own functions,
// which the extraction fuzzer wraps to check every path it is given.
//
// Folders are made (mkdirat) and files placed (renameat2) through the C
// library everywhere: the tests load a library into the module that takes
// those two calls over, to make a race with another process come out at
// the moment that matters.
#ifndef VUVODO_PLATFORM_POSIX_CALLS_H
#define VUVODO_PLATFORM_POSIX_CALLS_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if VUVODO_DIRECT_CALLS

int host_openat(int dir, const char* name, int flags, mode_t mode = 0);
int host_symlinkat(const char* target, int dir, const char* name);
int host_unlinkat(int dir, const char* name, int flags);
int host_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
int host_fchmod(int fd, mode_t mode);
int host_futimens(int fd, const timespec times[2]);
int host_utimensat(int dir, const char* name, const timespec times[2], int flags);

#else

inline int host_openat(int dir, const char* name, int flags, mode_t mode = 0) { return openat(dir, name, flags, mode); }
inline int host_symlinkat(const char* target, int dir, const char* name) { return symlinkat(target, dir, name); }
inline int host_unlinkat(int dir, const char* name, int flags) { return unlinkat(dir, name, flags); }
inline int host_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return linkat(from_dir, from, to_dir, to, flags);
}
inline int host_fchmod(int fd, mode_t mode) { return fchmod(fd, mode); }
inline int host_futimens(int fd, const timespec times[2]) { return futimens(fd, times); }
inline int host_utimensat(int dir, const char* name, const timespec times[2], int flags) {
  return utimensat(dir, name, times, flags);
}

#endif

#endif  // VUVODO_PLATFORM_POSIX_CALLS_H
