// Installers on Windows: the run folder and the command run in it.
//
// The temporary run folder is made with CreateDirectoryW under a fresh
// name in the user's %TEMP% (which Windows keeps per user); CreateDirectoryW
// never takes a name that exists, a link or junction among them, so a name
// is never reused, and the folder is made the working folder. It is
// removed one folder at a time, each held open without FILE_SHARE_DELETE
// while it is emptied, so none can be swapped for a junction meanwhile; a
// junction or link inside is removed as itself, never followed.
//
// The command line is built so that the C runtime's argument parser reads
// each argument back unchanged (quotes around an argument with a blank or a
// quote, or an empty one; a quote preceded by backslashes doubles them and
// adds one). A .bat or .cmd file runs through cmd.exe, which reads its
// command line by rules of its own: an argument holding a character that
// cmd.exe acts on (" % ! ^ & | < > ( ) or a control character) is refused
// rather than passed on, and the others are quoted when they hold a blank or
// a separator. The program is named by its full path, so nothing is looked
// up on a search path. Ctrl-C reaches the command through the console they
// share; the module ignores it meanwhile, waits, and returns the command's
// exit code.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "common/install_item.h"
#include "platform/platform.h"

// The full path (\\?\ form) of a folder held open (files_win32.cpp) and the
// UTF-8 form of an argument as it was given (process_win32.cpp).
const wchar_t* win_folder_path(PlatFolder f);
const char* win_arg_utf8(const char* arg);

namespace {

constexpr size_t kCap = 2048;
constexpr PlatFolder kTempBase = -2;  // the folder plat_open_temp_base found
wchar_t temp_base[kCap];
wchar_t start_dir[kCap];
wchar_t run_dir[kCap];  // the run folder made, empty when none was
wchar_t command_line[32768];
wchar_t application[kCap];
wchar_t text[kCap];

// A path as SetCurrentDirectoryW and the environment take it: without the
// \\?\ prefix where the path does not need it.
const wchar_t* plain(const wchar_t* path) {
  return wcsncmp(path, L"\\\\?\\", 4) == 0 && path[5] == L':' ? path + 4 : path;
}

bool enter(const wchar_t* path) {
  plat_note_start_folder();
  return SetCurrentDirectoryW(plain(path)) != 0;
}

// Empties and removes the folder at path (kCap wide characters of room).
bool remove_tree(wchar_t* path) {
  HANDLE held = CreateFileW(path, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = held != INVALID_HANDLE_VALUE && GetFileInformationByHandle(held, &info);
  const size_t n = wcslen(path);
  if (ok && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && n + 4 < kCap) {
    wcscpy(path + n, L"\\*");
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(path, &found);
    for (bool more = find != INVALID_HANDLE_VALUE; more; more = FindNextFileW(find, &found)) {
      const wchar_t* name = found.cFileName;
      if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0))) continue;
      if (n + 2 + wcslen(name) >= kCap) {
        ok = false;
        continue;
      }
      wcscpy(path + n + 1, name);
      const DWORD a = found.dwFileAttributes;
      if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ok = remove_tree(path) && ok;
        continue;
      }
      SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
      // A junction or a folder link goes as a folder, itself only.
      ok = ((a & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path) : DeleteFileW(path)) && ok;
    }
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
    path[n] = 0;
  }
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  SetFileAttributesW(path, FILE_ATTRIBUTE_DIRECTORY);
  return RemoveDirectoryW(path) && ok;
}

// Appends text to the command line; false when it does not fit.
size_t line_length;
bool put(const wchar_t* t, size_t n) {
  if (line_length + n + 1 >= sizeof command_line / sizeof command_line[0]) return false;
  wmemcpy(command_line + line_length, t, n);
  line_length += n;
  command_line[line_length] = 0;
  return true;
}

// One argument, quoted as the C runtime reads it back (batch: as cmd.exe
// does, refused when it holds what cmd.exe would act on).
bool put_arg(const wchar_t* a, bool batch) {
  bool quote = *a == 0;
  for (const wchar_t* p = a; *p; p++) {
    if (batch && (*p < 0x20 || wcschr(L"\"%!^&|<>()", *p) != nullptr)) return false;
    quote = quote || *p == L' ' || *p == L'\t' || *p == L'"' || (batch && wcschr(L";,=", *p) != nullptr);
  }
  if (!put(L" ", 1)) return false;
  if (!quote) return put(a, wcslen(a));
  if (!put(L"\"", 1)) return false;
  size_t slashes = 0;
  for (const wchar_t* p = a;; p++) {
    if (*p == L'\\') {
      slashes++;
      continue;
    }
    // Backslashes before a quote (the argument's own or the closing one)
    // are doubled; elsewhere they stand as they are. cmd.exe gives them no
    // meaning at all (and a batch argument holds no quote).
    const size_t times = !batch && (*p == L'"' || *p == 0) ? 2 * slashes : slashes;
    for (size_t i = 0; i < times; i++)
      if (!put(L"\\", 1)) return false;
    slashes = 0;
    if (*p == 0) break;
    if ((*p == L'"' && !put(L"\\\"", 2)) || (*p != L'"' && !put(p, 1))) return false;
  }
  return put(L"\"", 1);
}

bool put_utf8(const char* utf8, bool batch) {
  return MultiByteToWideChar(CP_UTF8, 0, utf8, -1, text, static_cast<int>(kCap)) > 0 && put_arg(text, batch);
}

bool ends_with(const wchar_t* s, const wchar_t* end) {
  const size_t n = wcslen(s), m = wcslen(end);
  return n >= m && _wcsicmp(s + n - m, end) == 0;
}

}  // namespace

void plat_note_start_folder() {
  if (start_dir[0] == 0) GetCurrentDirectoryW(static_cast<DWORD>(kCap), start_dir);
}

PlatFolder plat_open_temp_base(char* path_out, size_t cap) {
  DWORD n = GetTempPathW(static_cast<DWORD>(kCap - 40), temp_base);
  if (n == 0 || n >= kCap - 40) return kNoFolder;
  while (n > 3 && temp_base[n - 1] == L'\\') temp_base[--n] = 0;
  if (WideCharToMultiByte(CP_UTF8, 0, temp_base, -1, path_out, static_cast<int>(cap), nullptr, nullptr) <= 0) {
    return kNoFolder;
  }
  return kTempBase;
}

int plat_make_run_folder(PlatFolder base, char* name_out, size_t cap) {
  const wchar_t* in = base == kTempBase ? temp_base : win_folder_path(base);
  if (in == nullptr || wcslen(in) + 24 >= kCap || cap < 20) return -1;
  // Names are drawn from the clock and the process; CreateDirectoryW takes
  // only a name that is free, so a guessed one costs a try, never a folder.
  ULONGLONG noise = GetTickCount64() * 0x9E3779B97F4A7C15ull ^ GetCurrentProcessId();
  for (int attempt = 0; attempt < 100; attempt++, noise = noise * 6364136223846793005ull + 1442695040888963407ull) {
    wcscpy(run_dir, in);
    wchar_t* name = run_dir + wcslen(run_dir);
    wcscpy(name, L"\\.vuvodo-");
    name += 9;
    for (int i = 0; i < 8; i++) *name++ = L"0123456789abcdef"[(noise >> (32 + 4 * i)) & 15];
    *name = 0;
    if (CreateDirectoryW(run_dir, nullptr)) {
      if (!enter(run_dir)) {
        RemoveDirectoryW(run_dir);
        break;
      }
      WideCharToMultiByte(CP_UTF8, 0, wcsrchr(run_dir, L'\\'), -1, name_out, static_cast<int>(cap), nullptr, nullptr);
      return 1;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  run_dir[0] = 0;
  return -1;
}

bool plat_enter_folder(PlatFolder f) {
  const wchar_t* path = win_folder_path(f);
  return path != nullptr && enter(path);
}

bool plat_remove_run_folder() {
  if (run_dir[0] == 0) return true;
  // A folder that is some process's working folder cannot be removed.
  SetCurrentDirectoryW(start_dir);
  const bool ok = remove_tree(run_dir);
  run_dir[0] = 0;
  return ok;
}

int plat_run_command(const char* path, const char* fixed, int count, char* const* extra, int extra_count,
                     const char* own_path, const char** why) {
  (void)own_path;  // the wide form is asked of the system
  plat_note_start_folder();
  wchar_t relative[kCap];
  if (MultiByteToWideChar(CP_UTF8, 0, path, -1, relative, static_cast<int>(kCap)) <= 0 ||
      GetFullPathNameW(relative, static_cast<DWORD>(kCap), application, nullptr) == 0) {
    *why = "not found";
    return -127;
  }
  if (GetFileAttributesW(application) == INVALID_FILE_ATTRIBUTES) {
    *why = "not found";
    return -127;
  }
  const bool batch = ends_with(application, L".bat") || ends_with(application, L".cmd");
  line_length = 0;
  command_line[0] = 0;
  bool fits;
  if (batch) {
    // cmd.exe /s drops the outer quotes and runs what is between them.
    wchar_t shell[kCap];
    const UINT n = GetSystemDirectoryW(shell, static_cast<UINT>(kCap - 10));
    wcscpy(shell + n, L"\\cmd.exe");
    fits = put(L"cmd.exe /d /s /c \"", 18) && put_arg(application, false);
    wcscpy(application, shell);
  } else {
    fits = put_arg(application, false);
    // The program's name is the first word without its leading blank.
    wmemmove(command_line, command_line + 1, line_length);
    line_length--;
  }
  for (int i = 0; fits && i < count; i++, fixed += strlen(fixed) + 1) fits = put_utf8(fixed, batch);
  for (int i = 0; fits && i < extra_count; i++) fits = put_utf8(win_arg_utf8(extra[i]), batch);
  if (fits && batch) fits = put(L"\"", 1);
  if (!fits) {
    *why = batch ? "an argument holds a character that cmd.exe would act on, or the line is too long"
                 : "the command line is too long";
    return -126;
  }
  wchar_t self[kCap];
  if (GetModuleFileNameW(nullptr, self, static_cast<DWORD>(kCap)) != 0) SetEnvironmentVariableW(L"VUVODO_FILE", self);
  SetEnvironmentVariableW(L"VUVODO_START_DIR", start_dir);

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  fflush(stdout);
  // The console's breaks are the command's while it runs.
  plat_on_break(nullptr);
  if (!CreateProcessW(application, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    const DWORD error = GetLastError();
    *why = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? "not found" : "it cannot be started";
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? -127 : -126;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
