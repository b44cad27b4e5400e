// File-level host services: the module's own image, folders and files,
// date-times and permissions.
//
// The rest of the module speaks DOS: backslash paths, packed local
// date-times and the attribute bits. It splits a path into names itself and
// hands them here one at a time, relative to a folder held open (a
// descriptor): openat, mkdirat, renameat2 and the like, so that nothing is
// ever reached through a link the module did not mean to follow. A name is
// taken as it is (no case folding, no drive handling).
//
// The temporary file of an entry is made 0600, so that another user cannot
// open it while it is written; its final permissions are set on the open
// file once the data is in (plat_set_file_mode), before it is renamed into
// place. Read-only is "no write permission bits"; hidden, system and archive
// have no counterpart. Folders ignore the read-only bit, as they would where
// these rules come from, and since a read-only folder would block the
// entries that follow it.
//
// A packed date-time is local time. Host times outside what the packed form
// holds (1980-01-01 00:00:00 to 2107-12-31 23:59:58) are clamped to the
// nearer end; odd seconds are rounded down, as the form keeps two-second
// steps.
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "common/dos_time.h"
#include "common/image_end.h"
#include "common/text.h"
#include "platform/platform.h"
#include "platform/posix_calls.h"

// A few services are called straight through syscall(): each function the
// module imports from the C library costs it about 70 bytes of dynamic-linking
// tables, and for these the library's function adds nothing to the kernel's
// call but errno, which syscall() sets alike. The calls that create, change
// or remove files do so in the released module only (posix_calls.h): they
// stay the library's own elsewhere, where the extraction fuzzer wraps them.
#if VUVODO_DIRECT_CALLS

int host_openat(int dir, const char* name, int flags, mode_t mode) {
  return static_cast<int>(host_syscall(SYS_openat, dir, name, flags, mode));
}
int host_symlinkat(const char* target, int dir, const char* name) {
  return static_cast<int>(host_syscall(SYS_symlinkat, target, dir, name));
}
int host_unlinkat(int dir, const char* name, int flags) {
  return static_cast<int>(host_syscall(SYS_unlinkat, dir, name, flags));
}
int host_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return static_cast<int>(host_syscall(SYS_linkat, from_dir, from, to_dir, to, flags));
}
int host_fchmod(int fd, mode_t mode) { return static_cast<int>(host_syscall(SYS_fchmod, fd, mode)); }
// futimens is utimensat on the descriptor itself (no name).
int host_futimens(int fd, const timespec times[2]) { return host_utimensat(fd, nullptr, times, 0); }
int host_utimensat(int dir, const char* name, const timespec times[2], int flags) {
  return static_cast<int>(host_syscall(SYS_utimensat, dir, name, times, flags));
}

#endif

namespace {

// The descriptor under a stream. The C library's FILE keeps it in a field
// of its public structure, which saves the module fileno's import.
int descriptor_of(FILE* f) { return f->_fileno; }

// Reads for the image-end reader with pread, so the stream's position and
// buffer are not touched.
bool read_at(const void* source, uint64_t offset, void* buf, size_t n) {
  const int fd = *static_cast<const int*>(source);
  if (offset > static_cast<uint64_t>(LLONG_MAX)) return false;
  const long got = host_syscall(SYS_pread64, fd, buf, n, static_cast<off_t>(offset));
  return got == static_cast<long>(n);
}

// fstatat: a look-up, which changes nothing. On the 64-bit hosts the C
// library's struct stat is the kernel's.
int stat_at(int dir, const char* name, struct stat* st, int flags) {
  return static_cast<int>(host_syscall(SYS_newfstatat, dir, name, st, flags));
}

}  // namespace

bool plat_own_path(char* buf, size_t cap, const char* argv0) {
  static const char kSelf[] = "/proc/self/exe";
  if (cap == 0) return false;
  const long n = host_syscall(SYS_readlinkat, AT_FDCWD, kSelf, buf, cap);
  if (n > 0 && static_cast<size_t>(n) < cap) {
    buf[n] = '\0';
    return true;
  }
  // The image's real path is longer than the room for it: the link itself
  // still opens the running image, and nothing else (argv[0] may be a bare
  // name that the shell found on its search path).
  if (n > 0 && sizeof kSelf <= cap) {
    memcpy(buf, kSelf, sizeof kSelf);
    return true;
  }
  size_t len = argv0 != nullptr ? text_length(argv0) : 0;
  if (len == 0 || len + 1 > cap) return false;
  memcpy(buf, argv0, len + 1);
  return true;
}

FILE* plat_open_read(const char* host_path) {
  // Through openat and fdopen, which the module imports anyway (fopen would
  // be one import more).
  const int fd = host_openat(AT_FDCWD, host_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "rb");
  if (f == nullptr) host_syscall(SYS_close, fd);
  return f;
}

long plat_image_end(FILE* image, int64_t* limit) {
  *limit = INT64_MAX;
  const int fd = descriptor_of(image);
  if (fd < 0) return -1;
  const int64_t end = elf_image_end(read_at, &fd);
  return end > LONG_MAX ? -1 : static_cast<long>(end);
}

// The linker's name for the image's first byte, its ELF header, which the
// first loaded segment holds with the program headers behind it (declared
// without a size: the headers are read beyond the ELF header's own bytes).
// Declared as the module's own on aarch64, where it would otherwise be
// reached through a GOT slot filled at start (a slot and a relocation; on
// x86-64 the linker makes that load an address computation itself, and the
// declaration came out 16 bytes larger there).
#if defined(__aarch64__)
extern "C" [[gnu::visibility("hidden")]] const unsigned char __ehdr_start[];
#else
extern "C" const unsigned char __ehdr_start[];
#endif

long plat_own_image_end(FILE*, int64_t* limit) {
  *limit = INT64_MAX;
  const auto& eh = *reinterpret_cast<const ElfW(Ehdr)*>(__ehdr_start);
  uint64_t end = eh.e_shoff != 0 ? eh.e_shoff + uint64_t{eh.e_shnum} * eh.e_shentsize : 0;
  const auto* ph = reinterpret_cast<const ElfW(Phdr)*>(__ehdr_start + eh.e_phoff);
  for (unsigned i = 0; i < eh.e_phnum; i++) {
    if (ph[i].p_offset + ph[i].p_filesz > end) end = ph[i].p_offset + ph[i].p_filesz;
  }
  return static_cast<long>(end);
}

PlatFolder plat_open_start(const char* path, size_t* skip) {
  if (path[0] == '\\' || path[0] == '/') {
    *skip = 1;
    return host_openat(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  // Relative paths begin in the working folder, which needs no descriptor.
  *skip = 0;
  return AT_FDCWD;
}

PlatFolderResult plat_open_folder(PlatFolder in, const char* name, unsigned how, PlatFolder* out, unsigned mode) {
  const int dir = static_cast<int>(in);
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | ((how & kFolderFollow) ? 0 : O_NOFOLLOW);
  PlatFolderResult opened = kFolderOpened;
  for (bool made = false;; made = true) {
    int fd = host_openat(dir, name, flags);
    if (fd >= 0) {
      *out = fd;
      return opened;
    }
    if (errno == ENOENT) {
      if (!(how & kFolderMake)) return kFolderMissing;
      // Made by us, and new, or by someone else at the same moment: either
      // way it is opened next. (mkdirat never follows a link standing at
      // the name.)
      if (!made) {
        if (mkdirat(dir, name, mode) == 0) opened = kFolderMade;
        if (opened == kFolderMade || errno == EEXIST) continue;
      }
      return kFolderFailed;
    }
    if (errno != ELOOP && errno != ENOTDIR) return kFolderFailed;
    // O_NOFOLLOW met a link (Linux says ENOTDIR then, beside O_DIRECTORY),
    // or something else stands there.
    struct stat st;
    if (stat_at(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return kFolderFailed;
    if (S_ISLNK(st.st_mode)) return (how & kFolderFollow) ? kFolderFailed : kFolderIsLink;
    return kFolderNotThere;
  }
}

PlatFolder plat_copy_folder(PlatFolder folder) {
  if (folder < 0) return folder;  // the working folder needs no descriptor
  const long copy = host_syscall(SYS_fcntl, static_cast<int>(folder), F_DUPFD_CLOEXEC, 0);
  return copy < 0 ? kNoFolder : copy;
}

void plat_close_folder(PlatFolder folder) {
  if (folder >= 0) host_syscall(SYS_close, static_cast<int>(folder));
}

bool plat_is_folder(const char* host_path) {
  // O_PATH opens nothing for reading, so neither permissions nor a pipe's
  // wait stand in the way of the question.
  const int fd = host_openat(AT_FDCWD, host_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  host_syscall(SYS_close, fd);
  return true;
}

PlatLookup plat_lookup(PlatFolder in, const char* name, bool links_as_links) {
  const int dir = static_cast<int>(in);
  struct stat st;
  // A name longer than the folder's file system allows cannot name
  // anything, nor be made.
  if (stat_at(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? kNothingThere : errno == ENAMETOOLONG ? kCannotName : kKeep;
  }
  // A link is judged by what it leads to, as the file it names is what the
  // user sees there; a link to nothing is only a name, and is replaced.
  if (S_ISLNK(st.st_mode) && (links_as_links || stat_at(dir, name, &st, 0) != 0)) {
    return links_as_links || errno == ENOENT ? kReplaceable : kKeep;
  }
  if (S_ISDIR(st.st_mode)) return kFolderThere;
  // No write bits is read-only, even for a user whom the host would let write.
  if (S_ISREG(st.st_mode) && (st.st_mode & 0222) != 0 && host_syscall(SYS_faccessat, dir, name, W_OK) == 0)
    return kReplaceable;
  return kKeep;
}

namespace {

// The process's umask, which can only be read by setting it: read once for
// the run (nothing here changes it), so that it is never set for a moment
// while something else may be making a file.
mode_t current_umask() {
  static bool known;
  static mode_t mask;
  if (!known) {
    mask = static_cast<mode_t>(host_syscall(SYS_umask, 0));
    host_syscall(SYS_umask, mask);
    known = true;
  }
  return mask;
}

// Noise for temporary names: one draw of kernel randomness for the run,
// then a counter stirred by a multiply and shifts, so a name costs no system
// call. O_EXCL keeps any name safe; the noise only makes a clash with
// someone else's file rare (and without kernel randomness the counter still
// gives every attempt another name).
uint64_t name_noise() {
  static uint64_t state;
  if (state == 0) host_syscall(SYS_getrandom, &state, sizeof state, 0);
  uint64_t z = state += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 31)) * 0xBF58476D1CE4E5B9ull;
  return z ^ (z >> 29);
}

}  // namespace

bool plat_stdout_watched;

void plat_prepare() {
  current_umask();
  // A terminal, a pipe or a socket cannot be positioned; a file and the
  // null device can, and no one watches those as they fill.
  plat_stdout_watched = host_syscall(SYS_lseek, STDOUT_FILENO, 0, SEEK_CUR) < 0;
}

namespace {

// Makes a new file (a descriptor back), with folder a new folder of mode
// 0700, or with a target a symbolic link to it (0 back for either), in `in`
// under a fresh random name, drawn again while the name is taken; -1 when
// nothing could be made. The name is never seen in the folder before the
// thing itself stands there, so no one can take it in between.
int make_fresh(PlatFolder in, char* name_out, size_t cap, bool folder, const char* target = nullptr) {
  static const char prefix[] = ".vuvodo-";
  constexpr size_t kLength = sizeof prefix - 1 + 6;
  if (cap <= kLength) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (int attempt = 0; attempt < 100; attempt++) {
    uint64_t noise = name_noise();
    memcpy(name_out, prefix, sizeof prefix - 1);
    // Five bits a character: a-z and 2-7 (counted, not looked up in a
    // table), alike on every file system whatever it does with case.
    for (size_t i = sizeof prefix - 1; i < kLength; i++, noise >>= 5) {
      const unsigned k = noise & 31;
      name_out[i] = static_cast<char>(k < 26 ? 'a' + k : '2' + k - 26);
    }
    name_out[kLength] = '\0';
    // A new file only, never through a link, and private until it is done;
    // a folder or a link is never made over anything either.
    const int dir = static_cast<int>(in);
    const int made = target != nullptr ? host_symlinkat(target, dir, name_out)
                     : folder          ? mkdirat(dir, name_out, 0700)
                              : host_openat(dir, name_out, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made >= 0) return made;
    if (errno != EEXIST) break;
  }
  name_out[0] = '\0';
  return -1;
}

}  // namespace

FILE* plat_create_temp(PlatFolder in, char* name_out, size_t cap) {
  const int fd = make_fresh(in, name_out, cap, false);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "wb");
  if (f != nullptr) return f;
  host_syscall(SYS_close, fd);
  host_unlinkat(static_cast<int>(in), name_out, 0);
  name_out[0] = '\0';
  return nullptr;
}

bool plat_empty_file(FILE* f) { return fseeko(f, 0, SEEK_SET) == 0 && host_syscall(SYS_ftruncate, f->_fileno, 0) == 0; }

bool plat_make_temp_folder(PlatFolder in, char* name_out, size_t cap) {
  return make_fresh(in, name_out, cap, true) == 0;
}

bool plat_set_file_mode(FILE* f, PlatFolder in, const char* replaced, unsigned attributes) {
  struct stat old;
  mode_t mode;
  if (stat_at(static_cast<int>(in), replaced, &old, 0) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 0777;
  } else {
    mode = 0666 & ~current_umask();
  }
  if (attributes & 0x01) mode &= 0555;
  return host_fchmod(descriptor_of(f), mode) == 0;
}

int plat_place(PlatFolder in, const char* from, const char* to, bool replace) {
  const int dir = static_cast<int>(in);
  // One call for both ways (flags 0 is a plain rename), one import less.
  if (renameat2(dir, from, dir, to, replace ? 0 : RENAME_NOREPLACE) == 0) return 1;
  if (replace) return -1;
  if (errno == EEXIST) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // The file system cannot rename without replacing: a second name, which
  // is never made over an existing one, then the first name goes.
  if (host_linkat(dir, from, dir, to, 0) != 0) return errno == EEXIST ? 0 : -1;
  host_unlinkat(dir, from, 0);
  return 1;
}

bool plat_remove_at(PlatFolder in, const char* name) { return host_unlinkat(static_cast<int>(in), name, 0) == 0; }

int64_t plat_read_file_seconds(PlatFolder in, const char* name) {
  const int dir = static_cast<int>(in);
  struct stat st;
  // Opened without waiting (a FIFO standing at the name would otherwise
  // hold the run until something writes to it) and never through a link;
  // the open file then tells what it is. A folder cannot be opened for
  // reading where these rules come from, so it counts as older than
  // anything; a link is judged by its own time, not by what it leads to.
  int fd = host_openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    const bool read = stat_at(fd, "", &st, AT_EMPTY_PATH) == 0;
    host_syscall(SYS_close, fd);
    if (!read) return INT64_MIN;
  } else if (errno != ELOOP || stat_at(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
    return INT64_MIN;
  }
  if (S_ISDIR(st.st_mode)) return INT64_MIN;
  return static_cast<int64_t>(st.st_mtime);
}

uint32_t plat_read_file_time(PlatFolder in, const char* name) {
  const int64_t seconds = plat_read_file_seconds(in, name);
  return seconds == INT64_MIN ? 0 : plat_time_to_packed(seconds);
}

namespace {

// The time as the host's calls take it: the access time is left alone.
void to_timespecs(int64_t seconds, uint32_t nanos, timespec times[2]) {
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(nanos);
}

}  // namespace

bool plat_set_file_time(FILE* f, uint32_t packed, int shift) {
  long long t = plat_packed_to_time(packed);
  return t != -1 && plat_set_file_time_ns(f, t + shift, 0, -1);
}

bool plat_set_file_time_ns(FILE* f, int64_t seconds, uint32_t nanos, int mode) {
  timespec times[2];
  to_timespecs(seconds, nanos, times);
  fflush(f);  // a later flush would move the time again
  const int fd = descriptor_of(f);
  if (mode >= 0) host_fchmod(fd, static_cast<mode_t>(mode & 0777 & ~current_umask()));
  return host_futimens(fd, times) == 0;
}

bool plat_set_time_at(PlatFolder in, const char* name, int64_t seconds, uint32_t nanos) {
  timespec times[2];
  to_timespecs(seconds, nanos, times);
  return host_utimensat(static_cast<int>(in), name, times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool plat_finish_folder(PlatFolder in, const char* name, int64_t seconds, uint32_t nanos, unsigned mode) {
  const int fd = host_openat(static_cast<int>(in), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  timespec times[2];
  to_timespecs(seconds, nanos, times);
  const bool done = host_fchmod(fd, static_cast<mode_t>((mode & 0777 & ~current_umask()) | 0700)) == 0 &&
                    host_futimens(fd, times) == 0;
  host_syscall(SYS_close, fd);
  return done;
}

int plat_make_link(PlatFolder in, const char* name, const char* target, int64_t seconds, uint32_t nanos, bool replace,
                   char* name_out, size_t cap) {
  // The link is made under a fresh name the way plat_create_temp finds one
  // (symlinkat never makes it over anything), then put in its place.
  if (make_fresh(in, name_out, cap, false, target) != 0) return -1;
  plat_set_time_at(in, name_out, seconds, nanos);
  const int placed = plat_place(in, name_out, name, replace);
  if (placed != 1) host_unlinkat(static_cast<int>(in), name_out, 0);
  name_out[0] = '\0';
  return placed;
}

uint32_t plat_time_to_packed(long long unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  if (static_cast<long long>(t) != unix_seconds || localtime_r(&t, &tm) == nullptr) {
    return unix_seconds < 0 ? kDosTimeFirst : kDosTimeLast;
  }
  return dos_time_pack(tm);
}

long long plat_packed_to_time(uint32_t packed) {
  if (!dos_time_holds(packed)) return -1;
  struct tm tm = dos_time_unpack(packed);
  return static_cast<long long>(mktime(&tm));
}
