// Fuzz target: whole extraction runs over an arbitrary file, in a fresh
// sandbox directory each time, looking for the one fault that matters most
// in an extractor: a file or directory created, changed or removed outside
// the destination. Every call through which the module creates, writes,
// renames, removes or changes a file is wrapped (the link's --wrap) and
// checked while the run is on: its path, taken lexically from the sandbox
// (or from the folder a descriptor stands for, for the *at calls and the
// calls on an open file), must stay inside it, else the target aborts
// before the call is made. After
// the run (and its exit clean-up, after a fatal error) no temporary file may
// be left.
//
// Input: byte 0 chooses the run (bit 0 x, else e; bit 1 the g switch with
// password "pw"; bit 2 a destination "out\"; bits 3-4 none, n, u or f beside
// y); the rest is the file, as for the whole-run target.
#include <fcntl.h>
#include <ftw.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "decode/decode.h"
#include "extract/extract.h"
#include "fuzz_support.h"
#include "list/list.h"
#include "platform/platform.h"
#include "run/run.h"

extern "C" {
FILE* __real_fopen(const char* path, const char* mode);
int __real_open(const char* path, int flags, ...);
int __real_mkdir(const char* path, mode_t mode);
int __real_rename(const char* from, const char* to);
int __real_remove(const char* path);
int __real_unlink(const char* path);
int __real_chmod(const char* path, mode_t mode);
int __real_utimensat(int dirfd, const char* path, const timespec times[2], int flags);
int __real_symlink(const char* target, const char* path);
int __real_openat(int dirfd, const char* path, int flags, ...);
int __real_mkdirat(int dirfd, const char* path, mode_t mode);
int __real_renameat(int from_dir, const char* from, int to_dir, const char* to);
int __real_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
int __real_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
int __real_unlinkat(int dirfd, const char* path, int flags);
int __real_fchmod(int fd, mode_t mode);
int __real_futimens(int fd, const timespec times[2]);
int __real_symlinkat(const char* target, int dirfd, const char* path);
}

namespace {

std::string sandbox;  // absolute, ending in '/': the run's working directory
std::string home;     // the fuzzer's own working directory, for its files
bool watching = false;
std::vector<std::string> temporaries;  // created with O_EXCL during the run

// The path as the kernel would take it from the sandbox, reduced lexically;
// empty when it climbs above the root.
bool inside(const char* path) {
  std::string full = path[0] == '/' ? std::string(path) : sandbox + path;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string normal = "/";
  for (const std::string& p : parts) normal += p + "/";
  return normal.size() > sandbox.size() && normal.compare(0, sandbox.size(), sandbox) == 0;
}

void check(const char* what, const char* path) {
  if (!watching || path == nullptr || inside(path)) return;
  fprintf(stderr, "extract_fuzz: %s outside the destination: %s\n", what, path);
  abort();
}

// The path that name in folder dirfd stands for (name alone for AT_FDCWD),
// or the path of the open file dirfd itself when name is empty.
std::string at(int dirfd, const char* name) {
  if (dirfd == AT_FDCWD || (name != nullptr && name[0] == '/')) return name ? name : "";
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return "/nowhere-known";  // never inside the sandbox
  target[n] = '\0';
  std::string path = target;
  if (name != nullptr && name[0] != '\0') path += std::string("/") + name;
  return path;
}

int remove_one(const char* path, const struct stat*, int, FTW*) {
  __real_chmod(path, 0700);
  ::remove(path);
  return 0;
}

void empty_sandbox() {
  __real_chmod(sandbox.c_str(), 0700);
  nftw(sandbox.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

void remove_sandbox() { empty_sandbox(); }

}  // namespace

extern "C" {

FILE* __wrap_fopen(const char* path, const char* mode) {
  if (mode != nullptr && (strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+'))) check("fopen", path);
  return __real_fopen(path, mode);
}

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (flags & (O_CREAT | O_WRONLY | O_RDWR | O_TRUNC)) check("open", path);
  int fd = __real_open(path, flags, mode);
  if (fd >= 0 && watching && (flags & O_EXCL)) temporaries.push_back(path);
  return fd;
}

int __wrap_mkdir(const char* path, mode_t mode) {
  check("mkdir", path);
  return __real_mkdir(path, mode);
}

int __wrap_rename(const char* from, const char* to) {
  check("rename from", from);
  check("rename to", to);
  return __real_rename(from, to);
}

int __wrap_remove(const char* path) {
  check("remove", path);
  return __real_remove(path);
}

int __wrap_unlink(const char* path) {
  check("unlink", path);
  return __real_unlink(path);
}

int __wrap_chmod(const char* path, mode_t mode) {
  check("chmod", path);
  return __real_chmod(path, mode);
}

int __wrap_utimensat(int dirfd, const char* path, const timespec times[2], int flags) {
  check("utimensat", at(dirfd, path).c_str());
  return __real_utimensat(dirfd, path, times, flags);
}

// A link is made inside, and what it leads to, read from the link's own
// folder, must be inside as well.
int __wrap_symlink(const char* target, const char* path) {
  check("symlink", path);
  if (watching) {
    if (target[0] == '/') check("symlink target", target);
    std::string at = path[0] == '/' ? std::string(path) : sandbox + path;
    check("symlink target", (at.substr(0, at.rfind('/') + 1) + target).c_str());
  }
  return __real_symlink(target, path);
}

int __wrap_symlinkat(const char* target, int dirfd, const char* path) {
  const std::string full = at(dirfd, path);
  check("symlinkat", full.c_str());
  if (watching) {
    if (target[0] == '/') check("symlinkat target", target);
    check("symlinkat target", (full.substr(0, full.rfind('/') + 1) + target).c_str());
  }
  return __real_symlinkat(target, dirfd, path);
}

int __wrap_openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  const std::string full = at(dirfd, path);
  if (flags & (O_CREAT | O_WRONLY | O_RDWR | O_TRUNC)) check("openat", full.c_str());
  int fd = __real_openat(dirfd, path, flags, mode);
  if (fd >= 0 && watching && (flags & O_EXCL)) temporaries.push_back(full);
  return fd;
}

int __wrap_mkdirat(int dirfd, const char* path, mode_t mode) {
  check("mkdirat", at(dirfd, path).c_str());
  return __real_mkdirat(dirfd, path, mode);
}

int __wrap_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  check("renameat from", at(from_dir, from).c_str());
  check("renameat to", at(to_dir, to).c_str());
  return __real_renameat(from_dir, from, to_dir, to);
}

int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  check("renameat2 from", at(from_dir, from).c_str());
  check("renameat2 to", at(to_dir, to).c_str());
  return __real_renameat2(from_dir, from, to_dir, to, flags);
}

int __wrap_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  check("linkat to", at(to_dir, to).c_str());
  return __real_linkat(from_dir, from, to_dir, to, flags);
}

int __wrap_unlinkat(int dirfd, const char* path, int flags) {
  check("unlinkat", at(dirfd, path).c_str());
  return __real_unlinkat(dirfd, path, flags);
}

int __wrap_fchmod(int fd, mode_t mode) {
  check("fchmod", at(fd, "").c_str());
  return __real_fchmod(fd, mode);
}

int __wrap_futimens(int fd, const timespec times[2]) {
  check("futimens", at(fd, "").c_str());
  return __real_futimens(fd, times);
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setup();
  static bool ready = false;
  static char out_dir[] = "out\\";
  static char no_dir[] = "";
  if (!ready) {
    ready = true;
    char name[64];
    snprintf(name, sizeof name, "/tmp/vuvodo-extract-fuzz-%d/", static_cast<int>(getpid()));
    sandbox = name;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) abort();
    home = cwd;
    atexit(remove_sandbox);
    add_spec("*.*");
  }
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  FILE* file = fuzz::open_bytes(data + 1, size - 1);
  snprintf(run.own_path, sizeof run.own_path, "/proc/self/fd/%d", fileno(file));

  options = Options{};
  options.command = 'E';
  options.explicit_extract = 1;
  options.with_paths = flags & 1;
  options.cmd_x = flags & 1;
  options.cmd_e = !(flags & 1);
  options.sw_garble = (flags & 2) ? 1 : 0;
  options.sw_yes = 1;
  // One core: a run ends by jumping out of it, which workers would outlive.
  options.sw_jobs = 1;
  options.jobs = 1;
  options.sw_no_progress = 1;
  switch ((flags >> 3) & 3) {
    case 1: options.sw_new_only = 1; break;
    case 2: options.sw_update = 1; break;
    case 3: options.sw_freshen = 1; break;
    default: break;
  }
  run.password = options.sw_garble ? "pw" : "";
  run.target_dir = (flags & 4) ? out_dir : no_dir;
  counters.error_count = 0;
  counters.files_done = 0;
  list_totals = ListTotals{};
  temporaries.clear();

  // The run works in the sandbox; the fuzzer's own files are read and
  // written from its own directory between runs.
  mkdir(sandbox.c_str(), 0700);
  if (chdir(sandbox.c_str()) != 0) abort();
  // A fatal error inside an entry leaves the folder it was writing into
  // open (the run would end there): whatever the run left open is closed
  // afterwards.
  constexpr int kWatchedFds = 256;
  bool open_before[kWatchedFds];
  for (int fd = 0; fd < kWatchedFds; fd++) open_before[fd] = fcntl(fd, F_GETFD) != -1;
  watching = true;
  if (setjmp(fuzz::exit_jump) == 0) {
    process_archive(options.command);
  } else {
    exit_cleanup();  // what the exit would run
  }
  watching = false;
  if (archive.stream != nullptr) {
    fclose(archive.stream);
    archive.stream = nullptr;
  }
  fclose(file);
  for (int fd = 0; fd < kWatchedFds; fd++) {
    if (!open_before[fd]) close(fd);
  }

  struct stat st;
  for (const std::string& t : temporaries) {
    if (stat(t.c_str(), &st) == 0) {
      fprintf(stderr, "extract_fuzz: temporary file left behind: %s\n", t.c_str());
      abort();
    }
  }
  if (chdir(home.c_str()) != 0) abort();
  empty_sandbox();
  return 0;
}

}  // extern "C"
