// Installers on POSIX hosts: the run folder and the command run in it.
//
// The temporary run folder is made with mkdirat under a fresh random name
// (an existing name, a link among them, makes mkdirat fail, and another is
// drawn; the name is found as an entry's temporary file's), opened without following a link, made 0700 on the open
// folder and entered with fchdir, so the names after it never pass a link that someone put in the way. Whether its file
// system runs programs is asked of the made folder itself (fstatfs: a noexec mount), before anything is extracted into
// it. It is removed through descriptors, one folder at a time: each name is unlinked as it stands (a link is removed as
// a link, never followed), and a sub-folder is opened without following a link before it is emptied, so nothing outside
// the folder is ever touched, whatever the command left in it. (It is removed while it is still the working folder,
// which the host allows.)
//
// The command is started with posix_spawn, by its path below the working
// folder (no search path), with every signal at its default and none
// blocked (the module ignores SIGPIPE and SIGXFSZ itself, and sets them
// back around the start). While it runs,
// the break signals are the command's: one the terminal sent reached the
// whole foreground group, the command too, and one another process sent
// to the module alone is passed on to it; either way the module waits on
// until the command ends, and then cleans up. The passing on is done in
// the signal handler itself, so no break can fall between a check and the
// wait.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/install_item.h"
#include "common/kiv.h"
#include "common/text.h"
#include "platform/platform.h"
#include "platform/posix_calls.h"

extern char** __environ;  // environ, by the name the C library exports it under

namespace {

char start_path[4096];  // where the run started
// The run folder, held while run_name is not empty:
int run_base;       // the folder it was made in
int run_folder;     // the run folder itself
char run_name[32];  // its name in run_base; empty when none was made

volatile pid_t command_pid = 0;
char** spawn_args;  // the command's arguments, allocated once
const int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP};
const int kQuietSignals[] = {SIGPIPE, SIGXFSZ};  // ignored by the module

// A break that another process sent to the module is passed on to the
// command at once (kill is safe in a handler); one the kernel raised (the
// terminal's) reached the command already.
// One that comes before the command has started waits for it.
volatile sig_atomic_t pending_break = 0;
void pass_break(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  if (info->si_code > 0) return;
  if (command_pid > 0) {
    host_syscall(SYS_kill, command_pid, sig);
  } else {
    pending_break = sig;
  }
  errno = saved;
}

// Empties the folder dir (and whatever folders it holds) and gives its
// descriptor back. False when something stayed.
bool empty_folder(int dir) {
  struct Dirent {  // the kernel's linux_dirent64
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  bool ok = true;
  alignas(8) char buf[2048];
  for (long n; (n = host_syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0;) {
    for (long at = 0; at < n;) {
      const Dirent* d = reinterpret_cast<const Dirent*>(buf + at);
      at += d->reclen;
      const char* name = d->name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (host_unlinkat(dir, name, 0) == 0) continue;
      // A folder (unlinkat refused it): opened as itself, never through a
      // link, so its own mode may change (one without write permission
      // could not be emptied), emptied and removed.
      const int sub = host_openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ok = sub >= 0 && host_fchmod(sub, 0700) == 0 && empty_folder(sub) &&
           host_unlinkat(dir, name, AT_REMOVEDIR) == 0 && ok;
    }
  }
  host_syscall(SYS_close, dir);
  return ok;
}

// Whether the run folder is the user's alone to change: else the command
// could be swapped between extraction and start (a run folder named in a
// shared folder and made there first by someone else, or the current folder
// being such a place). Nothing else can then have made a folder or a file
// in it, so what was extracted there is what starts. A folder writable by
// the user's own group counts as the user's.
bool run_folder_is_ours() {
  struct stat st;
  return host_syscall(SYS_newfstatat, AT_FDCWD, ".", &st, 0) == 0 && st.st_uid == host_syscall(SYS_geteuid) &&
         (st.st_mode & S_IWOTH) == 0 && ((st.st_mode & S_IWGRP) == 0 || st.st_gid == host_syscall(SYS_getegid));
}

}  // namespace

void plat_note_start_folder() {
  if (start_path[0] == '\0' && host_syscall(SYS_getcwd, start_path, sizeof start_path) < 0) start_path[0] = '\0';
}

// Read from the environment as it stands (posix_spawn needs it anyway;
// getenv would be one more import).
const char* plat_getenv(const char* name) {
  const char* value = nullptr;
  for (char** e = __environ; *e != nullptr; e++) {
    size_t i = 0;
    while (name[i] != '\0' && (*e)[i] == name[i]) i++;
    if (name[i] == '\0' && (*e)[i] == '=') value = *e + i + 1;
  }
  return value;
}

PlatFolder plat_open_temp_base(char* path_out, size_t cap) {
  const char* dir = plat_getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  const size_t n = text_length(dir);
  if (n >= cap) return kNoFolder;
  memcpy(path_out, dir, n + 1);
  return host_openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int plat_make_run_folder(PlatFolder base, char* name_out, size_t cap) {
  // The working folder changes below: the base is held by itself.
  int dir = base == AT_FDCWD ? host_openat(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : static_cast<int>(base);
  if (dir < 0) return -1;
  // Made at once under a fresh name (no file stands there first: one that
  // others could see and take the name of before the folder is made).
  plat_make_temp_folder(dir, run_name, sizeof run_name);
  int made = -1;
  if (run_name[0] != '\0') {
    run_base = dir;
    run_folder = host_openat(dir, run_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Ours, as made: in a base without the sticky bit someone could have
    // put a folder of their own in its place before it was opened.
    struct stat st;
    struct statfs fs;
    if (run_folder >= 0 && host_syscall(SYS_fstat, run_folder, &st) == 0 &&
        st.st_uid == static_cast<uid_t>(host_syscall(SYS_geteuid)) && host_fchmod(run_folder, 0700) == 0 &&
        host_syscall(SYS_fstatfs, run_folder, &fs) == 0) {
      made = (fs.f_flags & ST_NOEXEC) ? 0 : host_syscall(SYS_fchdir, run_folder) == 0 ? 1 : -1;
    }
    if (made == 1) {
      // plat_create_temp's names are far shorter than run_name.
      if (cap > sizeof run_name) {
        name_out[0] = '/';
        memcpy(name_out + 1, run_name, sizeof run_name);
      }
      return 1;
    }
    host_syscall(SYS_close, run_folder);
    host_unlinkat(dir, run_name, AT_REMOVEDIR);
    run_name[0] = '\0';
  }
  host_syscall(SYS_close, dir);
  return made;
}

bool plat_enter_folder(PlatFolder f) { return f == AT_FDCWD || host_syscall(SYS_fchdir, static_cast<int>(f)) == 0; }

bool plat_remove_run_folder() {
  if (run_name[0] == '\0') return true;
  bool ok = host_fchmod(run_folder, 0700) == 0 && empty_folder(run_folder);
  ok = host_unlinkat(run_base, run_name, AT_REMOVEDIR) == 0 && ok;
  run_name[0] = '\0';
  return ok;
}

int plat_run_command(const char* path, const char* fixed, int count, char* const* extra, int extra_count,
                     const char* own_path, const char** why) {
  // The path with '/' between its names, in place: posix_spawn (unlike
  // posix_spawnp) takes it as it stands, below the working folder.
  char* command_path = const_cast<char*>(path);
  for (char* p = command_path; *p != '\0'; p++)
    if (*p == '\\') *p = '/';
  if (!run_folder_is_ours()) {
    *why = "others may change it";
    return -126;
  }
  // Its path, the fixed arguments, the user's: one allocation, once.
  spawn_args = static_cast<char**>(malloc((static_cast<size_t>(count + extra_count) + 2) * sizeof(char*)));
  if (spawn_args == nullptr) {
    *why = strerror(ENOMEM);
    return -126;
  }
  int n = 0;
  spawn_args[n++] = command_path;
  for (int i = 0; i < count; i++, fixed += text_length(fixed) + 1) spawn_args[n++] = const_cast<char*>(fixed);
  for (int i = 0; i < extra_count; i++) spawn_args[n++] = extra[i];
  spawn_args[n] = nullptr;

  plat_note_start_folder();
  setenv("VUVODO_FILE", own_path, 1);
  setenv("VUVODO_START_DIR", start_path, 1);

  // The command starts with the signals as the module found them: a
  // handler is reset by the start itself, the two the module ignores are
  // set back, and nothing is blocked (the module blocks only while it
  // waits for input).
  struct sigaction sa = {};
  for (int sig : kQuietSignals) sigaction(sig, &sa, nullptr);
  // From here the break signals are the command's; the module waits on.
  sa.sa_sigaction = pass_break;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  for (int sig : kBreakSignals) sigaction(sig, &sa, nullptr);
  fflush(stdout);
  pid_t child;
  const int failed = posix_spawn(&child, command_path, nullptr, nullptr, spawn_args, __environ);
  sa.sa_handler = SIG_IGN;
  sa.sa_flags = 0;
  for (int sig : kQuietSignals) sigaction(sig, &sa, nullptr);
  if (failed != 0) {
    *why = strerror(failed);
    return failed == ENOENT || failed == ENOTDIR ? -127 : -126;
  }
  command_pid = child;
  if (pending_break != 0) host_syscall(SYS_kill, child, pending_break);
  int status = 0;
  while (host_syscall(SYS_wait4, child, &status, 0, nullptr) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
