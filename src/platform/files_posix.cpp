// File-level host services: the module's own image, files and directories,
// date-times and attributes.
//
// The rest of the module speaks DOS: backslash paths, packed local
// date-times and the attribute bits 0x01 read-only, 0x10 directory. Here a
// DOS path becomes a host path by turning every backslash into '/', and
// nothing else about it changes (no case folding, no drive handling).
//
// Attributes map as plainly as the host allows: read-only is "no write
// permission bits"; hidden, system and archive have no counterpart and read
// as clear. Setting read-only clears the write bits; a clear read-only bit
// leaves the permissions as the file was created. Directories ignore the
// read-only bit, as they would where these rules come from, and since a
// read-only directory would block the entries that follow it.
//
// A packed date-time is local time. Host times outside what the packed form
// holds (1980-01-01 00:00:00 to 2107-12-31 23:59:58) are clamped to the
// nearer end; odd seconds are rounded down, as the form keeps two-second
// steps.
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "common/dos_time.h"
#include "common/image_end.h"
#include "platform/platform.h"

namespace {

// Room for the longest path the module composes (a destination of up to
// 511 characters) with plenty to spare for the own path.
constexpr size_t kHostPathCap = 1024;

// DOS path -> host path. False when it does not fit.
bool to_host(const char* dos, char* out, size_t cap) {
  size_t n = strlen(dos);
  if (n + 1 > cap) {
    errno = ENAMETOOLONG;
    return false;
  }
  for (size_t i = 0; i <= n; i++) out[i] = dos[i] == '\\' ? '/' : dos[i];
  return true;
}

// A host path of a DOS path, for the duration of one call.
struct HostPath {
  char text[kHostPathCap];
  bool ok;
  explicit HostPath(const char* dos) : ok(to_host(dos, text, sizeof text)) {}
};

// Reads for the image-end reader with pread, so the stream's position and
// buffer are not touched.
bool read_at(const void* source, uint64_t offset, void* buf, size_t n) {
  const int fd = *static_cast<const int*>(source);
  if (offset > static_cast<uint64_t>(LLONG_MAX)) return false;
  ssize_t got = pread(fd, buf, n, static_cast<off_t>(offset));
  return got == static_cast<ssize_t>(n);
}

}  // namespace

bool plat_own_path(char* buf, size_t cap, const char* argv0) {
  static const char kSelf[] = "/proc/self/exe";
  if (cap == 0) return false;
  ssize_t n = readlink(kSelf, buf, cap);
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
  size_t len = argv0 != nullptr ? strlen(argv0) : 0;
  if (len == 0 || len + 1 > cap) return false;
  memcpy(buf, argv0, len + 1);
  return true;
}

long plat_image_end(FILE* image) {
  const int fd = fileno(image);
  if (fd < 0) return -1;
  const int64_t end = elf_image_end(read_at, &fd);
  return end > LONG_MAX ? -1 : static_cast<long>(end);
}

int plat_remove(const char* path) {
  HostPath host(path);
  return host.ok ? remove(host.text) : -1;
}

bool plat_rename(const char* from, const char* to) {
  HostPath host_from(from);
  HostPath host_to(to);
  return host_from.ok && host_to.ok && rename(host_from.text, host_to.text) == 0;
}

namespace {

// stat of a DOS path; false when it cannot be read.
bool stat_dos(const char* path, struct stat* st) {
  HostPath host(path);
  return host.ok && stat(host.text, st) == 0;
}

}  // namespace

int plat_probe(const char* path) {
  struct stat st;
  if (stat_dos(path, &st)) return 1;
  return errno == ENOENT ? 0 : -1;
}

bool plat_is_directory(const char* path) {
  struct stat st;
  return stat_dos(path, &st) && S_ISDIR(st.st_mode);
}

bool plat_find_first(const char* path, unsigned mask, unsigned* attributes) {
  (void)mask;  // every kind of entry is visible here
  struct stat st;
  if (!stat_dos(path, &st)) return false;
  unsigned a = 0;
  if (S_ISDIR(st.st_mode)) a |= 0x10;
  if ((st.st_mode & 0222) == 0) a |= 0x01;
  if (attributes) *attributes = a;
  return true;
}

bool plat_make_dir(const char* path) {
  HostPath host(path);
  return host.ok && mkdir(host.text, 0777) == 0;
}

bool plat_may_replace(const char* path) {
  HostPath host(path);
  if (!host.ok) return false;
  struct stat st;
  if (stat(host.text, &st) != 0) return errno == ENOENT;
  // No write bits is read-only, even for a user whom the host would let write.
  return S_ISREG(st.st_mode) && (st.st_mode & 0222) != 0 && access(host.text, W_OK) == 0;
}

namespace {

// Makes a new temporary name in the directory of dest_path (its DOS form in
// name_out): a new empty file, whose descriptor is returned, or a symbolic
// link to link_target, when that is given (then the result is 0). -1 when
// nothing could be made.
int make_temp(const char* dest_path, char* name_out, size_t cap, const char* link_target) {
  // The directory part of the destination, separator included.
  size_t dir_len = 0;
  for (size_t i = 0; dest_path[i] != '\0'; i++) {
    if (dest_path[i] == '\\' || dest_path[i] == '/') dir_len = i + 1;
  }
  // A shorter name where the long one would not fit beside a deep path.
  static const char* const prefixes[] = {".vuvodo-", "."};
  const size_t limit = cap < 512 ? cap : 512;  // name and terminator
  const char* prefix = nullptr;
  for (const char* p : prefixes) {
    if (dir_len + strlen(p) + 6 + 1 <= limit) {
      prefix = p;
      break;
    }
  }
  if (prefix == nullptr) {
    errno = ENAMETOOLONG;
    return -1;
  }
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const size_t prefix_len = strlen(prefix);
  for (int attempt = 0; attempt < 100; attempt++) {
    unsigned char noise[6];
    if (getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) {
      // No kernel randomness: the clock and the attempt still vary the name.
      timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      uint64_t v = static_cast<uint64_t>(ts.tv_nsec) ^ static_cast<uint64_t>(ts.tv_sec) << 30 ^
                   static_cast<uint64_t>(attempt) * 0x9E3779B97F4A7C15ull;
      for (unsigned char& b : noise) {
        b = static_cast<unsigned char>(v);
        v = v >> 8 | v << 56;
      }
    }
    memcpy(name_out, dest_path, dir_len);
    memcpy(name_out + dir_len, prefix, prefix_len);
    char* x = name_out + dir_len + prefix_len;
    for (int i = 0; i < 6; i++) x[i] = alphabet[noise[i] % (sizeof alphabet - 1)];
    x[6] = '\0';
    HostPath host(name_out);
    if (!host.ok) break;
    // A new name only, never through a link: O_EXCL and symlink refuse any
    // existing name.
    int fd = link_target != nullptr ? symlink(link_target, host.text)
                                    : open(host.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  name_out[0] = '\0';
  return -1;
}

// The time as the host's calls take it: the access time is left alone.
void to_timespecs(int64_t seconds, uint32_t nanos, timespec times[2]) {
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(nanos);
}

}  // namespace

FILE* plat_create_temp(const char* dest_path, char* name_out, size_t cap) {
  int fd = make_temp(dest_path, name_out, cap, nullptr);
  if (fd < 0) return nullptr;
  // A file replaced keeps its permission bits: a private file must not
  // become readable by others because it was extracted again.
  HostPath dest(dest_path);
  struct stat old;
  if (dest.ok && stat(dest.text, &old) == 0 && S_ISREG(old.st_mode)) fchmod(fd, old.st_mode & 0777);
  FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    close(fd);
    plat_remove(name_out);
    name_out[0] = '\0';
  }
  return f;
}

bool plat_set_file_time_ns(FILE* f, int64_t seconds, uint32_t nanos, int mode) {
  timespec times[2];
  to_timespecs(seconds, nanos, times);
  fflush(f);  // a later flush would move the time again
  const int fd = fileno(f);
  if (mode >= 0) {
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, static_cast<mode_t>(mode & 0777 & ~mask));
  }
  return futimens(fd, times) == 0;
}

bool plat_set_path_time(const char* path, int64_t seconds, uint32_t nanos) {
  HostPath host(path);
  timespec times[2];
  to_timespecs(seconds, nanos, times);
  return host.ok && utimensat(AT_FDCWD, host.text, times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool plat_make_link(const char* target, const char* destination, int64_t seconds, uint32_t nanos, char* name_out,
                    size_t cap) {
  if (make_temp(destination, name_out, cap, target) != 0) return false;
  plat_set_path_time(name_out, seconds, nanos);
  bool placed = plat_rename(name_out, destination);
  if (!placed) plat_remove(name_out);
  name_out[0] = '\0';
  return placed;
}

uint32_t plat_read_file_time(const char* path) {
  HostPath host(path);
  struct stat st;
  // A directory cannot be opened for reading where this rule comes from, so
  // it counts as older than any dated entry.
  if (!host.ok || lstat(host.text, &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  // A link is judged by its own time, not by what it leads to.
  if (!S_ISLNK(st.st_mode)) {
    // Opened without waiting: a FIFO standing at the path would otherwise
    // hold the run until something writes to it.
    int fd = open(host.text, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    bool read = fstat(fd, &st) == 0;
    close(fd);
    if (!read) return 0;
  }
  return plat_time_to_packed(static_cast<long long>(st.st_mtime));
}

bool plat_set_file_time(FILE* f, uint32_t packed) {
  long long t = plat_packed_to_time(packed);
  return t != -1 && plat_set_file_time_ns(f, t, 0, -1);
}

bool plat_set_attributes(const char* path, unsigned attributes) {
  HostPath host(path);
  struct stat st;
  if (!host.ok || stat(host.text, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  if ((attributes & 0x01) == 0) return true;
  return chmod(host.text, st.st_mode & 07555) == 0;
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
  struct tm tm = dos_time_unpack(packed);
  return static_cast<long long>(mktime(&tm));
}
