/*
 * Builds self-extracting files in temporary directories, runs them as child processes and hands
 * back what they printed and how they ended. SfxRun sets up bin/ and work/ below a TempDir, joins
 * the module's bytes and an archive into one executable through make_sfx, and starts it with work/
 * as the working directory. Piped runs pass through run_sfx, which may put unkiv in front, to
 * run_program; terminal runs make the same choice in run_on_terminal. Both runners loop on poll
 * against a deadline and turn the wait status into a RunResult. list_tree then shows what a run
 * left on disk.
 */
#include "support/sfx.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vuvodo-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
  // terminating zero.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only files and directories made by a test must not stop the removal.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The mode is changed before the increment that would descend, so a directory without read or
    // search permission is opened up in time to be walked.
    chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  fs::remove_all(path_, ec);
}

Bytes read_file(const std::string& path) {
  Bytes out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot read " + path);
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

void write_file(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  // An empty vector may have a null data pointer, so fwrite is skipped for it; fopen has already
  // created or truncated the file.
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    fclose(f);
    throw std::runtime_error("short write " + path);
  }
  fclose(f);
}

void write_file(const std::string& path, const std::string& text) { write_file(path, Bytes(text.begin(), text.end())); }

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat looks at the entry itself, so a link whose target is gone still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Lexically: a link is listed under its own name, not where it leads.
    std::string rel = it->path().lexically_relative(root).string();
    // is_directory() follows links, hence the second test, without which a link to a directory
    // would get the slash too.
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.push_back(rel);
  }
  // Directory iteration has no defined order; sorting gives tests a fixed list to compare with.
  std::sort(out.begin(), out.end());
  return out;
}

std::string module_path() { return VUVODO_BIN; }

bool through_unkiv() {
  const char* through = getenv("VUVODO_E2E_THROUGH");
  return through != nullptr && strcmp(through, "unkiv") == 0;
}

std::string unkiv_path() {
#ifdef UNKIV_BIN
  return UNKIV_BIN;
#else
  return "unkiv";
#endif
}

RunResult run_sfx(const std::string& exe, RunOptions options) {
  if (!through_unkiv()) return run_program(exe, options);
  // options is this function's own copy, so the caller's argument list stays as it was.
  options.args.insert(options.args.begin(), exe);
  return run_program(unkiv_path(), options);
}

Bytes module_bytes() { return read_file(module_path()); }

std::string make_sfx(const std::string& path, const Bytes& archive, size_t gap) {
  Bytes all = module_bytes();
  all.insert(all.end(), gap, 0);
  all.insert(all.end(), archive.begin(), archive.end());
  write_file(path, all);
  // fopen creates files without execute permission, so it has to be added before the file can be
  // run.
  chmod(path.c_str(), 0755);
  return path;
}

namespace {

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The monotonic clock keeps deadlines right when the system time is changed during a run.
double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// One poll loop both feeds the input and drains the two outputs, so neither side can get stuck on
// a full pipe while the other waits. Throws when a pipe or the fork fails; a failed exec shows up
// as exit code 127 instead.
RunResult run_program(const std::string& exe, const RunOptions& opt) {
  // A program that exits before it has read all its input must not take the
  // test down with it when the rest is written.
  signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
  size_t held = 0;  // bytes put in the output pipe to hold the program
  if (opt.hold_until) {
    // The pipe is shrunk so that little filling is needed, then written to without blocking until
    // it takes no more. With a capacity of 4096, the first write makes held 4096 and the second
    // fails, which ends the loop.
    fcntl(out_pipe[1], F_SETPIPE_SZ, 4096);
    const int flags = fcntl(out_pipe[1], F_GETFL);
    fcntl(out_pipe[1], F_SETFL, flags | O_NONBLOCK);
    static const char fill[4096] = {};
    for (ssize_t w; (w = write(out_pipe[1], fill, sizeof fill)) > 0;) held += static_cast<size_t>(w);
    // The flags belong to the open pipe end, which the child shares after fork, so leaving
    // O_NONBLOCK set would make the program's writes fail rather than wait.
    fcntl(out_pipe[1], F_SETFL, flags);  // the program's writes must block
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (opt.no_stdin) {
      int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, 0);
    } else {
      dup2(in_pipe[0], 0);
    }
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The child must drop its copy of in_pipe[1] in particular: while it held a write end of its
    // own input, it would never see end of file there.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    // _exit leaves without flushing the stdio buffers copied from the parent, whose contents would
    // otherwise come out twice.
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
    // Zero is a real limit; negative values mean none.
    if (opt.fsize_limit >= 0) {
      rlimit rl{static_cast<rlim_t>(opt.fsize_limit), static_cast<rlim_t>(opt.fsize_limit)};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    // A test harness may ignore or block signals; the module must see them as
    // a user's shell would leave them.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // putenv keeps the pointer and not a copy, which works here because opt outlives the call up
    // to execv.
    for (const auto& e : opt.env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : opt.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  // The parent's write ends have to go, or its reads would not reach end of file when the program
  // exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (opt.no_stdin) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  } else {
    set_nonblock(in_pipe[1]);
  }
  set_nonblock(out_pipe[0]);
  set_nonblock(err_pipe[0]);

  RunResult result;
  if (opt.hold_until) {
    // The hold has a time limit of its own, and the deadline below starts afterwards, so a held
    // run may take up to twice timeout_seconds. on_hold also runs when the wait gave up.
    const double give_up = now_seconds() + opt.timeout_seconds;
    while (!opt.hold_until() && now_seconds() < give_up) usleep(5000);
    if (opt.on_hold) opt.on_hold();
  }
  size_t written = 0;
  bool signal_sent = opt.signal_number == 0;
  const double deadline = now_seconds() + opt.timeout_seconds;
  int out_fd = out_pipe[0], err_fd = err_pipe[0], in_fd = in_pipe[1];
  // With nothing to send, closing at once gives the program end of file straight away.
  if (in_fd >= 0 && opt.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  // Once the program has ended, everything it wrote is in the pipes: what is
  // there is read, and the run is over even while another process still holds
  // them open (a wine server that a run under wine started keeps them for
  // seconds after the program is gone).
  int status = 0;
  bool ended = false;
  while (out_fd >= 0 || err_fd >= 0) {
    // Asked before the reads below, so when ended is set, the drain at the end of this pass finds
    // all that the program wrote. Once reaped, the process is not waited for again.
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
    if (!signal_sent && (opt.signal_after.empty() || result.out.find(opt.signal_after) != std::string::npos)) {
      kill(pid, opt.signal_number);
      signal_sent = true;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    int wait_ms = static_cast<int>((deadline - now_seconds()) * 1000);
    if (wait_ms <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // The wait is capped at 100 ms so that the program's end is noticed even when no pipe reports
    // anything.
    if (poll(fds, n, std::min(wait_ms, 100)) < 0 && errno != EINTR) break;
    char buf[65536];
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, opt.input.data() + written, opt.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A failed write, such as EPIPE after the program closed its input, counts the input as
        // fully sent, so the descriptor is closed below and not polled again.
        if (w < 0 && errno != EAGAIN) written = opt.input.size();
        if (written >= opt.input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EAGAIN) {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
    if (ended) {
      for (int* fd : {&out_fd, &err_fd}) {
        if (*fd < 0) continue;
        // Reads until the pipe is empty; the descriptors are non-blocking, so this stops even if
        // another process still has the write end open.
        for (ssize_t r; (r = read(*fd, buf, sizeof buf)) > 0;) {
          (fd == &out_fd ? result.out : result.err).append(buf, static_cast<size_t>(r));
        }
        close(*fd);
        *fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  // The filling came out ahead of the program's own output. The minimum covers a run that was cut
  // off before all of it was read.
  result.out.erase(0, std::min(held, result.out.size()));
  // The loop can end first, after a timeout's SIGKILL or when both outputs were closed early, and
  // the child still has to be reaped for its status.
  if (!ended) waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

std::string banner(const std::string& own_name) {
  return "VUVODO 2.41b - KIV Archive Self-Extractor. " + own_name +
         " -? for help.\n"
         "Free software by the vuvodo developers.\n"
         "\n";
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

SfxRun::SfxRun(const Bytes& archive, const std::string& name, size_t gap) : name_(name) {
  // Both directories must exist before make_sfx writes into bin/ and before a run changes to
  // work/.
  mkdir((root_ / "bin").c_str(), 0755);
  mkdir(work().c_str(), 0755);
  exe_ = make_sfx(root_ / ("bin/" + name), archive, gap);
}

RunResult SfxRun::run(std::vector<std::string> args, std::string input, long long fsize_limit) const {
  RunOptions o;
  o.args = std::move(args);
  o.input = std::move(input);
  o.fsize_limit = fsize_limit;
  return run_with(std::move(o));
}

RunResult SfxRun::run_with(RunOptions o) const {
  o.cwd = work();
  return run_sfx(exe_, std::move(o));
}

RunResult SfxRun::run_on_terminal(const std::vector<std::string>& args, const std::vector<TerminalStep>& steps) const {
  return testsupport::run_on_terminal(exe_, args, work(), steps);
}

// Collects the raw terminal output in seen and types each answer when its prompt turns up there.
// Prompts are matched before line ends are converted, so one that spans lines would need CR LF.
RunResult run_on_terminal(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                          const std::vector<TerminalStep>& steps, int timeout_seconds) {
  std::vector<std::string> argv;
  if (through_unkiv()) argv.push_back(unkiv_path());
  argv.push_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult result;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    std::vector<char*> a;
    for (std::string& arg : argv) a.push_back(arg.data());
    a.push_back(nullptr);
    if (chdir(cwd.c_str()) == 0) execv(a[0], a.data());
    _exit(127);
  }
  std::string seen;
  size_t step = 0, searched = 0;
  const double end = now_seconds() + timeout_seconds;
  for (;;) {
    if (step < steps.size()) {
      const size_t at = seen.find(steps[step].prompt, searched);
      if (at != std::string::npos) {
        const std::string& typed = steps[step].typed;
        if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) break;
        // Searching resumes behind the matched prompt, so a repeated prompt needs a new
        // occurrence: a 3-character prompt found at 10 moves the start to 13. The continue then
        // tries the next step on text already read before polling again.
        searched = at + steps[step].prompt.size();
        step++;
        continue;
      }
    }
    if (now_seconds() > end) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the program and everything it started are gone
    seen.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  for (size_t i = 0; i < seen.size(); i++) {
    // Drops a CR just before an LF and keeps others: "a\r\nb\rc" becomes "a\nb\rc".
    if (!(seen[i] == '\r' && i + 1 < seen.size() && seen[i + 1] == '\n')) result.out += seen[i];
  }
  return result;
}

std::string SfxRun::head(const std::string& date, const std::string& comment) const {
  return banner(name_) + "Processing archive: " + real_path(exe_) + "\nArchive date      : " + date + "\n" + comment;
}

std::vector<std::string> SfxRun::outside() const {
  std::vector<std::string> out;
  for (const auto& p : list_tree(root())) {
    // rfind with position 0 is a prefix test, so "work/" and its contents are left out while a
    // path such as "bin/work/x" stays in.
    if (p.rfind("work/", 0) != 0) out.push_back(p);
  }
  return out;
}

}  // namespace testsupport
