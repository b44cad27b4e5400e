// File-level host services on Windows: the module's own image, files and
// directories, date-times and attributes.
//
// Windows speaks DOS almost everywhere: backslash paths, drive letters,
// names without case, the attribute bits, packed local date-times through
// FileTimeToDosDateTime. A DOS path goes to the wide-character API after a
// conversion from the OEM code page (the one DOS wrote names in), or from
// UTF-8 for an entry whose item marks its names so (kivpack's names from
// Unix hosts), so names beyond ASCII come out as they went in; the
// destination the user typed came in the OEM code page and is read in it
// whatever the entry. A path too long for the old limit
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
// the folders on the way are opened one name at a time and held open (never
// shared for deletion, so nobody can rename them meanwhile), one that is a
// reparse point below what the user typed is refused, a destination that is
// one is not replaced, the temporary file is made with CREATE_NEW, which
// never follows one, and MoveFileExW puts it in place over the name itself,
// without replacing anything when the name was found free.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "common/dos_time.h"
#include "common/image_end.h"
#include "common/kiv.h"
#include "common/windows_names.h"
#include "platform/platform.h"

// In process_win32.cpp, which holds the arguments: the UTF-8 form of a name
// the user typed (one component of an argument, in the OEM code page and
// upper-cased in ASCII as the destination is) when that page lacked some of
// its characters; false when it held them all.
bool typed_name_utf8(const char* name, char* out, size_t cap);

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

HANDLE handle_of(FILE* f) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))); }

uint32_t packed_of(const FILETIME& utc) {
  FILETIME local;
  WORD date = 0, time = 0;
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToDosDateTime(&local, &date, &time)) return 0;
  return static_cast<uint32_t>(date) << 16 | time;
}

bool filetime_of(uint32_t packed, FILETIME* utc) {
  FILETIME local;
  return dos_time_holds(packed) &&
         DosDateTimeToFileTime(static_cast<WORD>(packed >> 16), static_cast<WORD>(packed), &local) &&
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

// The C library's own positions are 64-bit here (fpos_t), unlike its long;
// a seek from where the stream stands is a seek to that position plus the
// offset.
static_assert(sizeof(fpos_t) == 8);

int64_t plat_tell(FILE* f) {
  fpos_t at;
  return fgetpos(f, &at) == 0 ? static_cast<int64_t>(at) : -1;
}

int plat_seek(FILE* f, int64_t offset, int whence) {
  fpos_t at = static_cast<fpos_t>(offset);
  if (whence == SEEK_CUR) {
    if (fgetpos(f, &at) != 0) return -1;
    at += offset;
  }
  return fsetpos(f, &at);
}

long plat_image_end(FILE* image, int64_t* limit) {
  *limit = INT64_MAX;
  HANDLE h = handle_of(image);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // A read at an offset moves the handle's position; the stream is put back
  // where it stood.
  LARGE_INTEGER zero = {}, position = {};
  if (!SetFilePointerEx(h, zero, &position, FILE_CURRENT)) return -1;
  int64_t archive_limit = INT64_MAX;
  int64_t end = pe_image_end(read_handle_at, h, &archive_limit);
  SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
  if (end < 0 || end > LONG_MAX) return -1;
  *limit = archive_limit;
  return static_cast<long>(end);
}

namespace {

// A folder held open: its handle, opened without FILE_SHARE_DELETE so that
// nobody can rename or remove it (or a folder above it) while it is held,
// and its full path under the \\?\ prefix, to which a name is appended. The
// walk holds at most three at once (one of them held from one entry to the
// next); the records are a small fixed pool and a PlatFolder is a record's
// index.
struct HeldFolder {
  HANDLE handle;
  wchar_t path[kWidePathCap];
};
constexpr int kHeldFolders = 4;
HeldFolder held[kHeldFolders];
bool held_used[kHeldFolders];

HeldFolder* folder_of(PlatFolder f) { return f >= 0 && f < kHeldFolders && held_used[f] ? &held[f] : nullptr; }

// Opens the folder at the full path as a new record; kNoFolder on failure.
// Without follow a reparse point (link, junction) is opened as itself and
// refused, so what is held is a plain folder.
PlatFolder hold(const wchar_t* path, bool follow) {
  int slot = 0;
  while (slot < kHeldFolders && held_used[slot]) slot++;
  if (slot == kHeldFolders || wcslen(path) >= kWidePathCap) return kNoFolder;
  HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (h == INVALID_HANDLE_VALUE) return kNoFolder;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (!follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
    CloseHandle(h);
    return kNoFolder;
  }
  held[slot].handle = h;
  wcscpy(held[slot].path, path);
  held_used[slot] = true;
  return slot;
}

// The full path of name (one component) in folder f, read as UTF-8 or in
// the OEM code page. An entry's name is UTF-8 when its item says so, where a
// sequence that is not UTF-8 makes no name at all (the entry is refused as a
// name the system cannot make); a name the user typed is in the OEM code
// page, or UTF-8 where that page could not hold it (typed_name_utf8).
// Returns where the name starts in out (nullptr when it cannot be made), so
// that it can be judged as Windows will read it.
const wchar_t* name_in(PlatFolder f, const char* name, wchar_t* out, bool utf8 = plat_names_utf8) {
  HeldFolder* folder = folder_of(f);
  if (folder == nullptr) return nullptr;
  size_t n = wcslen(folder->path);
  if (n + 2 >= kWidePathCap) return nullptr;
  memcpy(out, folder->path, n * sizeof(wchar_t));
  if (n == 0 || out[n - 1] != L'\\') out[n++] = L'\\';
  int m = MultiByteToWideChar(utf8 ? CP_UTF8 : CP_OEMCP, utf8 ? MB_ERR_INVALID_CHARS : 0, name, -1, out + n,
                              static_cast<int>(kWidePathCap - n));
  return m > 0 ? out + n : nullptr;
}

bool not_found(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
         error == ERROR_FILENAME_EXCED_RANGE;
}

}  // namespace

// For the installer's run folder (install_win32.cpp): a held folder's path.
const wchar_t* win_folder_path(PlatFolder f) {
  HeldFolder* folder = folder_of(f);
  return folder != nullptr ? folder->path : nullptr;
}

bool plat_stdout_watched;

void plat_prepare() {
  const DWORD type = GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
  plat_stdout_watched = type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

PlatFolder plat_open_start(const char* path, size_t* skip) {
  // "C:\" and "\" begin at a root, "C:" in that drive's current folder,
  // everything else in the working folder.
  char start[4] = ".";
  *skip = 0;
  if (path[0] != '\0' && path[1] == ':') {
    *skip = path[2] == '\\' || path[2] == '/' ? 3 : 2;
    memcpy(start, path, *skip);
    start[*skip] = '\0';
  } else if (path[0] == '\\' || path[0] == '/') {
    *skip = 1;
    memcpy(start, "\\", 2);
  }
  WidePath w(start);
  wchar_t full[kWidePathCap];
  DWORD len = w.ok ? GetFullPathNameW(w.text, static_cast<DWORD>(kWidePathCap - 8), full, nullptr) : 0;
  if (len == 0 || len >= kWidePathCap - 8) return kNoFolder;
  wchar_t prefixed[kWidePathCap];
  if (full[0] == L'\\' && full[1] == L'\\') {
    wcscpy(prefixed, full);  // a share or a device path: as it is
  } else {
    wcscpy(prefixed, L"\\\\?\\");
    wcscat(prefixed, full);
  }
  return hold(prefixed, true);
}

PlatFolderResult plat_open_folder(PlatFolder in, const char* name, unsigned how, PlatFolder* out, unsigned mode) {
  (void)mode;  // folders carry no Unix permission bits here
  wchar_t path[kWidePathCap];
  // Only the folders of the destination the user typed are followed.
  char typed[kiv::kMaxPath + 1];
  bool utf8 = plat_names_utf8;
  if (how & kFolderFollow) {
    utf8 = typed_name_utf8(name, typed, sizeof typed);
    if (utf8) name = typed;
  }
  const wchar_t* leaf = name_in(in, name, path, utf8);
  if (leaf == nullptr) return kFolderFailed;
  for (bool made = false;; made = true) {
    DWORD a = GetFileAttributesW(path);
    if (a == INVALID_FILE_ATTRIBUTES) {
      if (!not_found(GetLastError())) return kFolderFailed;
      if (!(how & kFolderMake)) return kFolderMissing;
      // Made by us or by someone else at the same moment: either way it is
      // opened next.
      if (!made && !has_windows_special_name(leaf) &&
          (CreateDirectoryW(path, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)) {
        continue;
      }
      return kFolderFailed;
    }
    if ((a & FILE_ATTRIBUTE_REPARSE_POINT) && !(how & kFolderFollow)) return kFolderIsLink;
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return kFolderNotThere;
    *out = hold(path, (how & kFolderFollow) != 0);
    return *out == kNoFolder ? kFolderFailed : kFolderOpened;
  }
}

// Not needed where the modules run serially: none is ever had.
PlatFolder plat_copy_folder(PlatFolder) { return kNoFolder; }

void plat_close_folder(PlatFolder folder) {
  if (HeldFolder* f = folder_of(folder)) {
    CloseHandle(f->handle);
    held_used[folder] = false;
  }
}

FILE* plat_open_read(const char* host_path) { return fopen(host_path, "rb"); }

bool plat_is_folder(const char* host_path) {
  WidePath w(host_path);
  const DWORD attributes = w.ok ? GetFileAttributesW(w.text) : INVALID_FILE_ATTRIBUTES;
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

PlatLookup plat_lookup(PlatFolder in, const char* name, bool links_as_links) {
  (void)links_as_links;  // no link entries are made here
  // A device, a data stream or a name Windows would change is no place for
  // a file, and nothing is ever made there; nor is a name that cannot be
  // read (not UTF-8 though marked so) or that is longer than the folder's
  // file system allows.
  wchar_t path[kWidePathCap];
  const wchar_t* leaf = name_in(in, name, path);
  if (leaf == nullptr || has_windows_special_name(leaf)) return kCannotName;
  DWORD longest = 0;
  if (!GetVolumeInformationByHandleW(folder_of(in)->handle, nullptr, 0, nullptr, &longest, nullptr, nullptr, 0))
    longest = 255;
  if (wcslen(leaf) > longest) return kCannotName;
  DWORD a = GetFileAttributesW(path);
  if (a == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILENAME_EXCED_RANGE ? kCannotName : not_found(error) ? kNothingThere : kKeep;
  }
  // A reparse point is never replaced: what it stands for is not known here.
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) return kKeep;
  if (a & FILE_ATTRIBUTE_DIRECTORY) return kFolderThere;
  if (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DEVICE)) return kKeep;
  return kReplaceable;
}

FILE* plat_create_temp(PlatFolder in, char* name_out, size_t cap) {
  name_out[0] = '\0';
  static const char prefix[] = "vuvodo-";
  constexpr size_t kLength = sizeof prefix - 1 + 8 + 4;
  if (cap <= kLength) return nullptr;
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  LARGE_INTEGER seed;
  QueryPerformanceCounter(&seed);
  uint64_t v = static_cast<uint64_t>(seed.QuadPart) ^ static_cast<uint64_t>(GetCurrentProcessId()) << 32;
  for (int attempt = 0; attempt < 100; attempt++) {
    v = v * 6364136223846793005ull + 1442695040888963407ull;
    memcpy(name_out, prefix, sizeof prefix - 1);
    char* x = name_out + sizeof prefix - 1;
    uint64_t r = v >> 16;
    for (int i = 0; i < 8; i++, r /= 36) x[i] = alphabet[r % 36];
    memcpy(x + 8, ".tmp", 5);
    wchar_t path[kWidePathCap];
    if (!name_in(in, name_out, path)) break;
    // A new file only: CREATE_NEW refuses any existing name, a link as well.
    // Not shared with anyone while it is written.
    HANDLE h = CreateFileW(path, GENERIC_WRITE | GENERIC_READ | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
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
      DeleteFileW(path);
      break;
    }
    return f;
  }
  name_out[0] = '\0';
  return nullptr;
}

bool plat_empty_file(FILE* f) { return fseek(f, 0, SEEK_SET) == 0 && _chsize(_fileno(f), 0) == 0; }

bool plat_set_file_mode(FILE* f, PlatFolder in, const char* replaced, unsigned attributes) {
  (void)in;
  (void)replaced;             // Windows files carry the DOS attributes themselves
  FILE_BASIC_INFO info = {};  // zero times: left as they are
  const DWORD a = attributes & 0x27;
  info.FileAttributes = a != 0 ? a : FILE_ATTRIBUTE_NORMAL;
  fflush(f);
  return SetFileInformationByHandle(handle_of(f), FileBasicInfo, &info, sizeof info) != 0;
}

int plat_place(PlatFolder in, const char* from, const char* to, bool replace) {
  wchar_t source[kWidePathCap], target[kWidePathCap];
  const wchar_t* leaf = name_in(in, to, target);
  if (!name_in(in, from, source) || leaf == nullptr || has_windows_special_name(leaf)) return -1;
  if (MoveFileExW(source, target, replace ? MOVEFILE_REPLACE_EXISTING : 0)) return 1;
  const DWORD error = GetLastError();
  return !replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) ? 0 : -1;
}

bool plat_remove_at(PlatFolder in, const char* name) {
  wchar_t path[kWidePathCap];
  if (!name_in(in, name, path)) return false;
  if (DeleteFileW(path)) return true;
  // Only our own temporary files are removed, and one that already has the
  // entry's attributes may be read-only, which DeleteFileW refuses.
  return GetLastError() == ERROR_ACCESS_DENIED && SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL) &&
         DeleteFileW(path) != 0;
}

uint32_t plat_read_file_time(PlatFolder in, const char* name) {
  wchar_t path[kWidePathCap];
  if (!name_in(in, name, path)) return 0;
  HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info;
  uint32_t packed = 0;
  if (GetFileInformationByHandle(h, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    packed = packed_of(info.ftLastWriteTime);
  }
  CloseHandle(h);
  return packed;
}

// Unix times mean nothing here (plat_unix_items), so nothing asks.
int64_t plat_read_file_seconds(PlatFolder, const char*) { return INT64_MIN; }

bool plat_set_file_time(FILE* f, uint32_t packed, int shift) {
  FILETIME utc;
  if (!filetime_of(packed, &utc)) return false;
  ULARGE_INTEGER u = {{utc.dwLowDateTime, utc.dwHighDateTime}};
  u.QuadPart += static_cast<ULONGLONG>(static_cast<LONGLONG>(shift) * 10000000LL);
  utc = {u.LowPart, u.HighPart};
  fflush(f);  // a later flush would move the time again
  return SetFileTime(handle_of(f), nullptr, nullptr, &utc) != 0;
}

// Unix modes, times and links mean nothing here (plat_unix_items), so nothing calls these.
bool plat_set_file_time_ns(FILE*, int64_t, uint32_t, int) { return false; }
bool plat_set_time_at(PlatFolder, const char*, int64_t, uint32_t) { return false; }
bool plat_finish_folder(PlatFolder, const char*, int64_t, uint32_t, unsigned) { return false; }
int plat_make_link(PlatFolder, const char*, const char*, int64_t, uint32_t, bool, char* name_out, size_t) {
  name_out[0] = '\0';
  return -1;
}

namespace {

constexpr long long kEpochAsFiletime = 116444736000000000LL;  // 1970-01-01 in 100 ns since 1601
constexpr long long kTicks = 10000000LL;

}  // namespace

uint32_t plat_time_to_packed(long long unix_seconds) {
  if (unix_seconds < 315532800LL - 86400) return kDosTimeFirst;  // well before 1980 anywhere
  if (unix_seconds > 4354819198LL + 86400) return kDosTimeLast;  // well after 2107 anywhere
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
