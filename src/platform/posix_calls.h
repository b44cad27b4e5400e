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

#include <cstddef>
#include <type_traits>

// host_syscall(number, arguments...) is syscall() itself, or in the
// released x86-64 module (VUVODO_KERNEL_CALL) an ordinary, not variadic,
// call into src/platform/kernel_call_elf.S: the same result and errno,
// without the C library's syscall() and its import.
#if VUVODO_KERNEL_CALL

extern "C" {
[[gnu::visibility("hidden")]] long vuvodo_kernel_call0(long number);
[[gnu::visibility("hidden")]] long vuvodo_kernel_call1(long number, long a);
[[gnu::visibility("hidden")]] long vuvodo_kernel_call2(long number, long a, long b);
[[gnu::visibility("hidden")]] long vuvodo_kernel_call3(long number, long a, long b, long c);
[[gnu::visibility("hidden")]] long vuvodo_kernel_call4(long number, long a, long b, long c, long d);
[[gnu::visibility("hidden")]] long vuvodo_kernel_call5(long number, long a, long b, long c, long d, long e);
[[gnu::visibility("hidden")]] long vuvodo_kernel_call6(long number, long a, long b, long c, long d, long e, long f);
}

// An argument as the kernel takes it: a number, or the address a pointer holds.
template <typename T>
long kernel_argument(T value) {
  if constexpr (std::is_null_pointer_v<T>) {
    return 0;
  } else if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<long>(value);
  } else if constexpr (sizeof(T) < sizeof(long)) {
    // Zero-extended, the shortest way: the kernel reads an argument
    // narrower than a register from its low bits only (through syscall()
    // the high bits are whatever the register held).
    return static_cast<long>(static_cast<std::make_unsigned_t<T>>(value));
  } else {
    return static_cast<long>(value);
  }
}

template <typename... A>
long host_syscall(long number, A... a) {
  constexpr size_t n = sizeof...(A);
  static_assert(n <= 6, "the kernel takes at most six arguments");
  if constexpr (n == 0) return vuvodo_kernel_call0(number);
  if constexpr (n == 1) return vuvodo_kernel_call1(number, kernel_argument(a)...);
  if constexpr (n == 2) return vuvodo_kernel_call2(number, kernel_argument(a)...);
  if constexpr (n == 3) return vuvodo_kernel_call3(number, kernel_argument(a)...);
  if constexpr (n == 4) return vuvodo_kernel_call4(number, kernel_argument(a)...);
  if constexpr (n == 5) return vuvodo_kernel_call5(number, kernel_argument(a)...);
  if constexpr (n == 6) return vuvodo_kernel_call6(number, kernel_argument(a)...);
}

#else

template <typename... A>
[[gnu::always_inline]] inline long host_syscall(long number, A... a) {
  return syscall(number, a...);
}

#endif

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
