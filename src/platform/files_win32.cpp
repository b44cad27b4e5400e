// File-level host services on Windows: the module's own image, files and
// directories, date-times and attributes.
//
// Windows speaks DOS almost everywhere: backslash paths, drive letters,
// names without case, the attribute bits, packed local date-times through
// FileTimeToDosDateTime. A DOS path goes to the wide-character API after a
// conversion from the OEM code page (the one DOS wrote names in), so names
// beyond ASCII come out as they went in; a path too long for the old limit
// is made absolute and given the \\?\ prefix, which lifts it.
//
// Files are always opened in binary mode: the module writes the CR LF of a
// text entry itself, and a C runtime text mode would double the CR.
//
// No name is made that Windows would read as something else (a device such
// as NUL or COM1, a data stream after a colon, a name with trailing dots):
// extracting such an entry fails with "Can't open" or "Can't make
// directory", as any name the system refuses does, and nothing is written.
//
// Nothing is written through a reparse point (a symbolic link or a junction):
// a destination that is one is not replaced, the temporary file is made with
// CREATE_NEW, which never follows one, and MoveFileExW puts it in place over
// the name itself, not over what a link would lead to.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "common/dos_time.h"
#include "common/image_end.h"
#include "common/windows_names.h"
#include "platform/platform.h"

namespace {

// Room for the longest path the module composes (511 characters) made
// absolute behind a long current directory and the \\?\ prefix.
constexpr size_t kWidePathCap = 2048;

// A wide host path of a DOS path, for the duration of one call.
struct WidePath {
  wchar_t text[kWidePathCap];
  bool ok = false;
  explicit WidePath(const char* dos) {
    wchar_t given[kWidePathCap];
    int n = MultiByteToWideChar(CP_OEMCP, 0, dos, -1, given, static_cast<int>(kWidePathCap));
    if (n <= 0) return;
    for (wchar_t* p = given; *p; ++p)
      if (*p == L'/') *p = L'\\';
    // Paths within the old limit go as they are (relative ones stay relative,
    // device names such as NUL and CON stay themselves); a longer one is made
    // absolute under the prefix that lifts the limit.
    if (n < MAX_PATH - 12) {
      memcpy(text, given, static_cast<size_t>(n) * sizeof(wchar_t));
      ok = true;
      return;
    }
    wchar_t full[kWidePathCap];
    DWORD len = GetFullPathNameW(given, static_cast<DWORD>(kWidePathCap), full, nullptr);
    if (len == 0 || len >= kWidePathCap - 8) return;
    if (full[0] == L'\\' && full[1] == L'\\') {
      if (full[2] == L'?' || full[2] == L'.') {  // already a device path
        memcpy(text, full, (len + 1) * sizeof(wchar_t));
      } else {  // \\server\share\... -> \\?\UNC\server\share\...
        wcscpy(text, L"\\\\?\\UNC");
        memcpy(text + 7, full + 1, len * sizeof(wchar_t));
      }
    } else {
      wcscpy(text, L"\\\\?\\");
      memcpy(text + 4, full, (len + 1) * sizeof(wchar_t));
    }
    ok = true;
  }
};

DWORD attributes_of(const char* path) {
  WidePath w(path);
  return w.ok ? GetFileAttributesW(w.text) : INVALID_FILE_ATTRIBUTES;
}

// A name made here (a folder, a file put in place) must not be one that
// Windows reads as something else: a device such as NUL, a data stream, a
// name it would cut its trailing dots from. Only the name itself is looked
// at: the folders above it are either made here too, one by one, or were
// already there.
bool makes_special_name(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/') name = p + 1;
  if (name == path && path[0] != '\0' && path[1] == ':') name += 2;  // C:NAME
  if (!has_windows_special_name(name)) return false;
  SetLastError(ERROR_INVALID_NAME);
  return true;
}

HANDLE handle_of(FILE* f) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))); }

uint32_t packed_of(const FILETIME& utc) {
  FILETIME local;
  WORD date = 0, time = 0;
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToDosDateTime(&local, &date, &time)) return 0;
  return static_cast<uint32_t>(date) << 16 | time;
}

bool filetime_of(uint32_t packed, FILETIME* utc) {
  FILETIME local;
  return DosDateTimeToFileTime(static_cast<WORD>(packed >> 16), static_cast<WORD>(packed), &local) &&
         LocalFileTimeToFileTime(&local, utc);
}

// The module's own path: its long name where that is plain ASCII, else its
// short (8.3) name, which the narrow C runtime opens whatever the code pages.
bool narrow_own_path(const wchar_t* wide, char* buf, size_t cap) {
  auto ascii = [](const wchar_t* w) {
    for (; *w; ++w)
      if (*w >= 0x80) return false;
    return true;
  };
  wchar_t short_name[kWidePathCap];
  if (!ascii(wide)) {
    DWORD n = GetShortPathNameW(wide, short_name, static_cast<DWORD>(kWidePathCap));
    if (n > 0 && n < kWidePathCap && ascii(short_name)) wide = short_name;
  }
  BOOL lossy = FALSE;
  int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, buf, static_cast<int>(cap), nullptr, &lossy);
  return n > 0 && !lossy;
}

}  // namespace

bool plat_own_path(char* buf, size_t cap, const char* argv0) {
  (void)argv0;  // Windows always tells the image's own path
  if (cap == 0) return false;
  wchar_t wide[kWidePathCap];
  DWORD n = GetModuleFileNameW(nullptr, wide, static_cast<DWORD>(kWidePathCap));
  if (n == 0 || n >= kWidePathCap) return false;
  return narrow_own_path(wide, buf, cap);
}

namespace {

bool read_handle_at(const void* source, uint64_t offset, void* buf, size_t n) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  return ReadFile(const_cast<HANDLE>(source), buf, static_cast<DWORD>(n), &got, &at) && got == n;
}

}  // namespace

long plat_image_end(FILE* image) {
  HANDLE h = handle_of(image);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // A read at an offset moves the handle's position; the stream is put back
  // where it stood.
  LARGE_INTEGER zero = {}, position = {};
  if (!SetFilePointerEx(h, zero, &position, FILE_CURRENT)) return -1;
  int64_t end = pe_image_end(read_handle_at, h);
  SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
  if (end < 0 || end > LONG_MAX) return -1;
  return static_cast<long>(end);
}

int plat_remove(const char* path) {
  WidePath w(path);
  return w.ok && DeleteFileW(w.text) ? 0 : -1;
}

bool plat_rename(const char* from, const char* to) {
  if (makes_special_name(to)) return false;
  WidePath f(from);
  WidePath t(to);
  return f.ok && t.ok && MoveFileExW(f.text, t.text, MOVEFILE_REPLACE_EXISTING) != 0;
}

int plat_probe(const char* path) {
  if (attributes_of(path) != INVALID_FILE_ATTRIBUTES) return 1;
  DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : -1;
}

bool plat_is_directory(const char* path) {
  DWORD a = attributes_of(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool plat_find_first(const char* path, unsigned mask, unsigned* attributes) {
  (void)mask;  // hidden and system entries count as there
  DWORD a = attributes_of(path);
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  if (attributes) *attributes = static_cast<unsigned>(a & 0x37);
  return true;
}

bool plat_make_dir(const char* path) {
  if (makes_special_name(path)) return false;
  WidePath w(path);
  return w.ok && CreateDirectoryW(w.text, nullptr) != 0;
}

bool plat_may_replace(const char* path) {
  DWORD a = attributes_of(path);
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT |
                        FILE_ATTRIBUTE_DEVICE;
  return (a & refused) == 0;
}

FILE* plat_create_temp(const char* dest_path, char* name_out, size_t cap) {
  name_out[0] = '\0';
  if (makes_special_name(dest_path)) return nullptr;
  size_t dir_len = 0;
  for (size_t i = 0; dest_path[i] != '\0'; i++) {
    if (dest_path[i] == '\\' || dest_path[i] == '/' || (i == 1 && dest_path[i] == ':')) dir_len = i + 1;
  }
  static const char prefix[] = "vuvodo-";
  const size_t prefix_len = sizeof prefix - 1;
  const size_t limit = cap < 512 ? cap : 512;
  if (dir_len + prefix_len + 8 + 4 + 1 > limit) return nullptr;
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  LARGE_INTEGER seed;
  QueryPerformanceCounter(&seed);
  uint64_t v = static_cast<uint64_t>(seed.QuadPart) ^ static_cast<uint64_t>(GetCurrentProcessId()) << 32;
  for (int attempt = 0; attempt < 100; attempt++) {
    v = v * 6364136223846793005ull + 1442695040888963407ull;
    memcpy(name_out, dest_path, dir_len);
    memcpy(name_out + dir_len, prefix, prefix_len);
    char* x = name_out + dir_len + prefix_len;
    uint64_t r = v >> 16;
    for (int i = 0; i < 8; i++, r /= 36) x[i] = alphabet[r % 36];
    memcpy(x + 8, ".tmp", 5);
    WidePath w(name_out);
    if (!w.ok) break;
    // A new file only: CREATE_NEW refuses any existing name, a link as well.
    HANDLE h = CreateFileW(w.text, GENERIC_WRITE | GENERIC_READ | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
      break;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
    FILE* f = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (f == nullptr) {
      if (fd >= 0) {
        _close(fd);
      } else {
        CloseHandle(h);
      }
      DeleteFileW(w.text);
      break;
    }
    return f;
  }
  name_out[0] = '\0';
  return nullptr;
}

uint32_t plat_read_file_time(const char* path) {
  WidePath w(path);
  if (!w.ok) return 0;
  HANDLE h = CreateFileW(w.text, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  FILETIME written;
  uint32_t packed = GetFileTime(h, nullptr, nullptr, &written) ? packed_of(written) : 0;
  CloseHandle(h);
  return packed;
}

bool plat_set_file_time(FILE* f, uint32_t packed) {
  FILETIME utc;
  if (!filetime_of(packed, &utc)) return false;
  fflush(f);  // a later flush would move the time again
  return SetFileTime(handle_of(f), nullptr, nullptr, &utc) != 0;
}

// Unix items are passed over here (plat_unix_items), so nothing calls these.
bool plat_set_file_time_ns(FILE*, int64_t, uint32_t, int) { return false; }
bool plat_set_path_time(const char*, int64_t, uint32_t) { return false; }
bool plat_make_link(const char*, const char*, int64_t, uint32_t, char* name_out, size_t) {
  name_out[0] = '\0';
  return false;
}

bool plat_set_attributes(const char* path, unsigned attributes) {
  WidePath w(path);
  if (!w.ok) return false;
  DWORD a = attributes & 0x27;
  return SetFileAttributesW(w.text, a != 0 ? a : FILE_ATTRIBUTE_NORMAL) != 0;
}

namespace {

constexpr long long kEpochAsFiletime = 116444736000000000LL;  // 1970-01-01 in 100 ns since 1601
constexpr long long kTicks = 10000000LL;

}  // namespace

uint32_t plat_time_to_packed(long long unix_seconds) {
  if (unix_seconds < 315532800LL - 86400) return kDosTimeFirst;      // well before 1980 anywhere
  if (unix_seconds > 4354819198LL + 86400) return kDosTimeLast;      // well after 2107 anywhere
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<ULONGLONG>(unix_seconds * kTicks + kEpochAsFiletime);
  FILETIME utc = {u.LowPart, u.HighPart}, local;
  SYSTEMTIME st;
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return kDosTimeFirst;
  struct tm tm = {};
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  tm.tm_hour = st.wHour;
  tm.tm_min = st.wMinute;
  tm.tm_sec = st.wSecond;
  return dos_time_pack(tm);
}

long long plat_packed_to_time(uint32_t packed) {
  FILETIME utc;
  if (!filetime_of(packed, &utc)) return -1;
  ULARGE_INTEGER u;
  u.LowPart = utc.dwLowDateTime;
  u.HighPart = utc.dwHighDateTime;
  return (static_cast<long long>(u.QuadPart) - kEpochAsFiletime) / kTicks;
}
