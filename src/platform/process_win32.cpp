// Process-level host services on Windows: the arguments, ending the run,
// Ctrl-C and Ctrl-Break, the console and standard output redirection.
//
// Windows keeps the DOS conventions this program was made for: both '-' and
// '/' start switches, and names have no case. The module's text is single
// bytes in the OEM code page, as DOS wrote names, so the arguments are
// taken from the wide command line and converted to it; standard output is
// put in binary mode, so that every message leaves as the same bytes as on
// the other hosts (the console ends a line at a bare LF by itself) and no
// C runtime text mode doubles a CR.
//
// On a console the messages are shown as characters, whatever the
// console's own code page: UTF-8 sequences (the names kivpack marked as
// UTF-8) are read as UTF-8, other bytes beyond ASCII in the OEM code page
// (the names of DOS archives, a destination typed on the command line), and
// the characters written with WriteConsoleW. Redirected, they leave as the
// bytes they are, as on POSIX. Either way they have been through the
// terminal filter already.
//
// Ctrl-C and Ctrl-Break come through SetConsoleCtrlHandler, on a thread of
// their own. The handler only records the break and cancels a read that the
// main thread is blocked in; the run's break handler is then called at the
// next point where the program checks (plat_check_break), as on POSIX.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/platform.h"

const char plat_switch_chars[] = "-/";
const bool plat_case_sensitive = false;

extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob, int* startup);

// The C runtime's start-up code applies the linker's pseudo-relocations
// (references to data in DLLs that were not marked as imported) with about
// 1.3 KB of code; the module makes none, so this takes its place, and ends
// the run at once should a change ever bring one in.
extern "C" char __RUNTIME_PSEUDO_RELOC_LIST__, __RUNTIME_PSEUDO_RELOC_LIST_END__;
extern "C" [[gnu::used, gnu::externally_visible]] void _pei386_runtime_relocator() {
  if (&__RUNTIME_PSEUDO_RELOC_LIST__ != &__RUNTIME_PSEUDO_RELOC_LIST_END__) abort();
}

namespace {

volatile LONG break_pending = 0;
volatile LONG ignoring_breaks = 0;
void (*break_callback)() = nullptr;
PlatExitHook exit_hook = nullptr;
void (*exit_cleanup_callback)() = nullptr;
PlatSleepHook sleep_hook = nullptr;
HANDLE main_thread = nullptr;
int saved_stdout = -1;
// The console's input mode while its echo is off for a password.
DWORD echo_saved = 0;
bool echo_off = false;

BOOL WINAPI on_console_event(DWORD event) {
  if (ignoring_breaks) return TRUE;
  InterlockedExchange(&break_pending, 1);
  // A read of standard input would hold the main thread until a line came.
  if (main_thread != nullptr) CancelSynchronousIo(main_thread);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // The console is closing: the process ends when this returns, so give the
  // main thread the time to clean up at its next check.
  Sleep(2000);
  return FALSE;
}

// The arguments' own words in the OEM code page. A character it lacks
// becomes the control character 0x01, which no name on disk holds and no
// wildcard stands for ('?' would match any character), so a specification
// with it selects nothing it did not mean.
char* to_oem(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_OEMCP, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return nullptr;
  char* s = static_cast<char*>(malloc(static_cast<size_t>(n)));
  if (s != nullptr) WideCharToMultiByte(CP_OEMCP, 0, w, -1, s, n, "\x01", nullptr);
  return s;
}

// The arguments as the module took them (OEM code page) and in UTF-8.
char** oem_args = nullptr;
char** utf8_args = nullptr;
int arg_count = 0;

char* to_utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  char* s = n > 0 ? static_cast<char*>(malloc(static_cast<size_t>(n))) : nullptr;
  if (s != nullptr) WideCharToMultiByte(CP_UTF8, 0, w, -1, s, n, nullptr, nullptr);
  return s;
}

bool same_but_case(const char* a, const char* b) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  // '/' and the backslash both separate names (the selection's copy has
  // backslashes).
  auto unit = [&](char c) { return c == '/' ? '\\' : upper(c); };
  for (; unit(*a) == unit(*b); a++, b++)
    if (*a == '\0') return true;
  return false;
}

// Standard output as a console, or nullptr when it is anything else (a
// file, a pipe, NUL after -qy).
HANDLE stdout_console() {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout)));
  DWORD mode;
  return GetConsoleMode(h, &mode) ? h : nullptr;
}

constexpr size_t kPiece = 2048;
wchar_t wide_text[kPiece];
char message[8192];  // room for the longest message: a comment with its frame

// The length of the UTF-8 sequence of two to four bytes at p (shortest
// form, no surrogates, at most U+10FFFF), or 0 when none starts there.
size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const unsigned c = *p;
  const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || static_cast<size_t>(end - p) < n) return 0;
  const unsigned low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  const unsigned high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  if (p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < n; i++)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return n;
}

void show(HANDLE console, UINT page, const unsigned char* p, size_t n) {
  const char* text = reinterpret_cast<const char*>(p);
  int m = n == 0 ? 0 : MultiByteToWideChar(page, 0, text, static_cast<int>(n), wide_text, kPiece);
  DWORD written;
  if (m > 0) WriteConsoleW(console, wide_text, static_cast<DWORD>(m), &written, nullptr);
}

// A message may hold names of both kinds (an entry's UTF-8 name behind a
// destination typed in the OEM code page): ASCII and UTF-8 sequences are
// read as UTF-8; from a byte that starts none, up to the next sequence, the
// text is read in the OEM code page (which keeps its double-byte
// characters together where it has them).
void console_write(HANDLE console, const char* data, size_t n) {
  fflush(stdout);  // anything that went out through the C runtime comes first
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  const auto* end = p + n;
  while (p < end) {
    const unsigned char* run = p;
    bool oem = false;
    for (size_t len; p < end && static_cast<size_t>(p - run) < kPiece - 4; p += len) {
      len = *p < 0x80 ? 1 : utf8_length(p, end);
      if (len == 0 && !oem && p != run) break;  // the UTF-8 run ends here
      if (len == 0) {
        oem = true;
        len = 1;
      } else if (oem && len > 1) {
        break;  // the OEM run ends at a UTF-8 sequence
      }
    }
    show(console, oem ? CP_OEMCP : CP_UTF8, run, static_cast<size_t>(p - run));
  }
}

}  // namespace

void plat_write(const void* data, size_t n) {
  if (HANDLE console = stdout_console()) {
    console_write(console, static_cast<const char*>(data), n);
  } else {
    fwrite(data, 1, n, stdout);
  }
}

void plat_vprintf(const char* format, va_list args) {
  HANDLE console = stdout_console();
  if (console == nullptr) {
    vprintf(format, args);
    return;
  }
  // A message cut at the buffer's end (the C runtime may then say -1) is
  // shown as far as it goes.
  int n = vsnprintf(message, sizeof message, format, args);
  console_write(console, message, n < 0 || static_cast<size_t>(n) >= sizeof message ? sizeof message - 1 : n);
}

void plat_start(int* argc, char*** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  int wargc = 0;
  wchar_t** wargv = nullptr;
  wchar_t** wenv = nullptr;
  int startup = 0;
  if (__wgetmainargs(&wargc, &wargv, &wenv, 0, &startup) != 0 || wargc <= 0) return;
  char** args = static_cast<char**>(calloc(static_cast<size_t>(wargc) + 1, sizeof(char*)));
  if (args == nullptr) return;
  char** twins = static_cast<char**>(calloc(static_cast<size_t>(wargc) + 1, sizeof(char*)));
  if (twins == nullptr) return;
  for (int i = 0; i < wargc; i++) {
    args[i] = to_oem(wargv[i]);
    twins[i] = to_utf8(wargv[i]);
    if (args[i] == nullptr || twins[i] == nullptr) return;  // keep the C runtime's own
  }
  *argc = wargc;
  *argv = args;
  oem_args = args;
  utf8_args = twins;
  arg_count = wargc;
}

// For an installer's command (install_win32.cpp): the UTF-8 form of an
// argument as the command line gave it, found by its OEM text's address.
const char* win_arg_utf8(const char* arg) {
  for (int i = 0; i < arg_count; i++)
    if (oem_args[i] == arg) return utf8_args[i];
  return arg;
}

bool typed_name_utf8(const char* name, char* out, size_t cap) {
  if (strchr(name, '\x01') == nullptr) return false;  // what to_oem puts for a character it lacks
  const size_t length = strlen(name);
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  // Both forms come from the same wide text, and the separators are ASCII:
  // their components correspond one to one.
  for (int i = 1; i < arg_count; i++) {
    for (const char *o = oem_args[i], *u = utf8_args[i];;) {
      const size_t on = strcspn(o, "\\/:"), un = strcspn(u, "\\/:");
      bool same = on == length;
      for (size_t k = 0; same && k < on; k++) same = upper(o[k]) == upper(name[k]);
      if (same && un < cap) {
        for (size_t k = 0; k < un; k++) out[k] = upper(u[k]);
        out[un] = '\0';
        return true;
      }
      if (o[on] == '\0' || u[un] == '\0') break;
      o += on + 1;
      u += un + 1;
    }
  }
  return false;
}

// A specification is an argument (upper-cased since, in ASCII) or the
// default "*.*", which reads alike in both.
const char* plat_spec_for_names(const char* spec) {
  if (!plat_names_utf8) return spec;
  for (int i = 1; i < arg_count; i++) {
    if (!same_but_case(oem_args[i], spec)) continue;
    // Its '/' separates names, as in the argument the module took.
    for (char* p = utf8_args[i]; *p; ++p)
      if (*p == '/') *p = '\\';
    return utf8_args[i];
  }
  return spec;
}

const char* plat_arg_for_messages(const char* arg) {
  for (int i = 1; i < arg_count; i++)
    if (oem_args[i] == arg) return utf8_args[i];
  return arg;
}

void plat_set_exit_hook(PlatExitHook hook) { exit_hook = hook; }
void plat_set_sleep_hook(PlatSleepHook hook) { sleep_hook = hook; }

void plat_exit(int code) {
  // A break or a fatal error during the password leaves the console as it
  // was.
  plat_set_echo(true);
  if (exit_hook) exit_hook(code);
  if (exit_cleanup_callback) exit_cleanup_callback();
  exit(plat_finish(code));
}

int plat_finish(int code) {
  // As on POSIX hosts: output lost on a full disk or to a closed pipe fails
  // the run. A console's own writes (WriteConsoleW) are not buffered here;
  // what went through the C runtime's stream has its error flag.
  if (fflush(stdout) == 0 && (stdout->_flag & _IOERR) == 0) return code;
  static const char kFailed[] = "Can't write standard output!\n";
  fwrite(kFailed, 1, sizeof kFailed - 1, stderr);
  return code != 0 ? code : 1;
}

void plat_on_exit(void (*cleanup)()) { exit_cleanup_callback = cleanup; }

void plat_on_break(void (*handler)()) {
  break_callback = handler;
  if (handler) {
    if (main_thread == nullptr) {
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    }
    InterlockedExchange(&ignoring_breaks, 0);
    // A process started in a new group has Ctrl-C ignored; the user's break
    // must reach it all the same.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
  } else {
    InterlockedExchange(&ignoring_breaks, 1);
    InterlockedExchange(&break_pending, 0);
  }
}

void plat_check_break() {
  if (break_pending && break_callback && !ignoring_breaks) {
    InterlockedExchange(&break_pending, 0);
    break_callback();
  }
}

void plat_poll_keyboard() { plat_check_break(); }

void plat_redirect_stdout(const char* device) {
  fflush(stdout);
  if (device[0] == 'N') {  // "NUL"
    if (saved_stdout < 0) saved_stdout = _dup(_fileno(stdout));
    int null_fd = _open("NUL", _O_WRONLY | _O_BINARY);
    if (null_fd >= 0) {
      _dup2(null_fd, _fileno(stdout));
      _close(null_fd);
    }
  } else if (saved_stdout >= 0) {  // "CON": back to what the run was given
    _dup2(saved_stdout, _fileno(stdout));
    _close(saved_stdout);
    saved_stdout = -1;
  }
}

bool plat_stdin_is_raw() {
  DWORD mode = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return false;
  return (mode & ENABLE_LINE_INPUT) == 0;
}

bool plat_stdin_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

void plat_set_echo(bool on) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (on) {
    if (echo_off) SetConsoleMode(in, echo_saved);
    echo_off = false;
    return;
  }
  if (echo_off || !GetConsoleMode(in, &echo_saved)) return;
  echo_off = SetConsoleMode(in, echo_saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
}

namespace {

// One byte of standard input, unbuffered so that nothing beyond the answer
// is taken from a shared input. -1 at the end of the input. A break cancels
// the read; it is handled at the top of the next round.
int read_stdin_byte() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  for (;;) {
    plat_check_break();
    unsigned char c;
    DWORD got = 0;
    if (ReadFile(in, &c, 1, &got, nullptr) && got == 1) return c;
    if (break_pending && !ignoring_breaks) continue;
    DWORD error = GetLastError();
    if (error == ERROR_OPERATION_ABORTED) continue;
    return -1;
  }
}

}  // namespace

int plat_console_getc() { return read_stdin_byte(); }

void plat_sleep(unsigned seconds) {
  // What the run has printed so far is shown while it waits, not after.
  fflush(stdout);
  if (sleep_hook) {
    sleep_hook(seconds);
    return;
  }
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
  for (;;) {
    plat_check_break();
    ULONGLONG now = GetTickCount64();
    if (now >= end) return;
    ULONGLONG left = end - now;
    Sleep(left > 50 ? 50 : static_cast<DWORD>(left));
  }
}

namespace {

SRWLOCK pool_lock = SRWLOCK_INIT;
CONDITION_VARIABLE pool_changed[2] = {CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT};

// What each thread runs, kept for its life (threads are started only from
// the main thread, at most kThreadStarts of them).
struct ThreadStart {
  void (*body)(void*);
  void* arg;
};
constexpr int kThreadStarts = 256;
ThreadStart starts[kThreadStarts];
int started_threads;

DWORD WINAPI run_thread(void* start) {
  const ThreadStart* s = static_cast<ThreadStart*>(start);
  s->body(s->arg);
  return 0;
}

}  // namespace

const char* plat_getenv(const char* name) { return getenv(name); }

unsigned plat_processors() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors != 0 ? info.dwNumberOfProcessors : 1;
}

bool plat_start_thread(void (*body)(void*), void* arg) {
  if (started_threads == kThreadStarts) return false;
  ThreadStart* start = &starts[started_threads];
  *start = ThreadStart{body, arg};
  HANDLE t = CreateThread(nullptr, 0, run_thread, start, 0, nullptr);
  if (t == nullptr) return false;
  CloseHandle(t);
  started_threads++;
  return true;
}

void plat_pool_lock() { AcquireSRWLockExclusive(&pool_lock); }
void plat_pool_unlock() { ReleaseSRWLockExclusive(&pool_lock); }
void plat_pool_wake(int condition) { WakeConditionVariable(&pool_changed[condition]); }
void plat_pool_wait(int condition) {
  SleepConditionVariableSRW(&pool_changed[condition], &pool_lock, condition != 0 ? 20 : 1000, 0);
}

FILE* plat_reopen(FILE* f) {
  HANDLE h = ReOpenFile(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  FILE* again = _fdopen(fd, "rb");
  if (again == nullptr) _close(fd);
  return again;
}
