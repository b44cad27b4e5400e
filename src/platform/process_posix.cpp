// Process-level host services: ending the run, Ctrl-Break, the console and
// standard output redirection.
//
// A break (SIGINT, and SIGTERM and SIGHUP likewise) is only recorded by the
// signal handler; the run's break handler is then called at the next point
// where the program checks (plat_check_break: the keyboard poll, console
// reads and writes, each output write). Doing the work there instead of in
// the signal handler keeps stdio and the clean-up out of async context.
//
// The handlers are installed with SA_RESTART: a write to standard output
// that is blocked (a full pipe, a stopped terminal) when the break comes
// must go on, or the C library would drop the output it held. The console
// read must not go on waiting, so it waits in ppoll, which a signal always
// interrupts; the break signals are blocked except inside that wait, so a
// break cannot slip in between the check and the wait.
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/posix_calls.h"

const char plat_switch_chars[] = "-";
const bool plat_case_sensitive = true;

namespace {

volatile sig_atomic_t break_pending = 0;
void (*break_callback)() = nullptr;
PlatExitHook exit_hook = nullptr;
void (*exit_cleanup_callback)() = nullptr;
PlatSleepHook sleep_hook = nullptr;
// What standard output was while it goes to the null device, 0 when it
// does not (a copy is never descriptor 0: plat_start has it open).
int saved_stdout;
// The terminal's echo is off for a password.
bool echo_off = false;

void record_break(int) { break_pending = 1; }

const int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP};

void set_signal(int sig, void (*handler)(int)) {
  struct sigaction sa = {};  // an empty sa_mask
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;  // blocked writes go on; the console wait does not
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void plat_start(int*, char***) {
  // The arguments come as they are used. A standard stream that was closed
  // is opened on the null device first: otherwise its number went to the
  // next file opened, so that the archive answered the queries, or the run's
  // messages were written into an extracted file.
  // (The last one opened, when all were open, stays: a descriptor more.)
  while (static_cast<unsigned>(host_openat(AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC)) < 2) {
  }
}

void plat_set_exit_hook(PlatExitHook hook) { exit_hook = hook; }
void plat_set_sleep_hook(PlatSleepHook hook) { sleep_hook = hook; }

void plat_exit(int code) {
  // A break or a fatal error during the password leaves the terminal as it
  // was.
  plat_set_echo(true);
  if (exit_hook) exit_hook(code);
  if (exit_cleanup_callback) exit_cleanup_callback();
  const int status = plat_finish(code);
#if VUVODO_DIRECT_CALLS
  // The released module ends here without the C library's exit, one
  // import less: it registers no exit handlers, and the clean-up above has
  // closed or removed every file it was writing and flushed standard output
  // (what exit would flush besides); ending every thread is the kernel's.
  host_syscall(SYS_exit_group, status);
  __builtin_unreachable();
#else
  exit(status);
#endif
}

int plat_finish(int code) {
  // A listing or a report lost on a full disk or to a closed pipe is no
  // success, as a file that could not be written is none. The stream's
  // error flag keeps a failure of an earlier write (ferror without its
  // import, as the descriptor is read from the stream).
  if (fflush(stdout) == 0 && (stdout->_flags & _IO_ERR_SEEN) == 0) return code;
  static const char kFailed[] = "Can't write standard output!\n";
  host_syscall(SYS_write, STDERR_FILENO, kFailed, sizeof kFailed - 1);
  return code != 0 ? code : 1;
}

void plat_on_exit(void (*cleanup)()) { exit_cleanup_callback = cleanup; }

void plat_on_break(void (*handler)()) {
  break_callback = handler;
  if (handler) {
    for (int sig : kBreakSignals) set_signal(sig, record_break);
    // A file-size limit or a closed output pipe must show up as a failed
    // write that the run reports, not as a silent death.
    set_signal(SIGXFSZ, SIG_IGN);
    set_signal(SIGPIPE, SIG_IGN);
  } else {
    for (int sig : kBreakSignals) set_signal(sig, SIG_IGN);
    break_pending = 0;
  }
}

void plat_check_break() {
  if (break_pending && break_callback) {
    break_pending = 0;
    break_callback();
  }
}

void plat_poll_keyboard() { plat_check_break(); }

void plat_redirect_stdout(const char* device) {
  fflush(stdout);
  if (device[0] == 'N') {  // "NUL"
    // Straight to the kernel, as in files_posix.cpp: no import each. dup3
    // refuses what dup2 takes as a no-op, a descriptor onto itself (the
    // null device opened as descriptor 1 when standard output was closed);
    // either way it is closed next.
    if (saved_stdout <= 0) saved_stdout = static_cast<int>(host_syscall(SYS_dup, STDOUT_FILENO));
    int null_fd = host_openat(AT_FDCWD, "/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      host_syscall(SYS_dup3, null_fd, STDOUT_FILENO, 0);
      host_syscall(SYS_close, null_fd);
    }
  } else if (saved_stdout > 0) {  // "CON": back to what the run was given
    host_syscall(SYS_dup3, saved_stdout, STDOUT_FILENO, 0);
    host_syscall(SYS_close, saved_stdout);
    saved_stdout = 0;
  }
}

namespace {

// The terminal's settings, read and written with the kernel's TCGETS and
// TCSETS (tcgetattr and tcsetattr without their imports): the kernel's
// record is the front of the C library's termios, the same flags and then
// the control characters it has. Reading fails on anything but a terminal.
bool get_terminal(termios* t) { return host_syscall(SYS_ioctl, STDIN_FILENO, TCGETS, t) == 0; }
bool set_terminal(const termios* t) { return host_syscall(SYS_ioctl, STDIN_FILENO, TCSETS, t) == 0; }

}  // namespace

bool plat_stdin_is_raw() {
  termios t;
  if (!get_terminal(&t)) return false;
  return (t.c_lflag & ICANON) == 0;
}

bool plat_stdin_is_terminal() {
  termios t;
  return get_terminal(&t);
}

namespace {

bool write_echo(bool on) {
  termios t;
  if (!get_terminal(&t)) return false;
  t.c_lflag = on ? t.c_lflag | ECHO : t.c_lflag & ~static_cast<tcflag_t>(ECHO);
  return set_terminal(&t);
}

// Stopped at the password's question (Ctrl-Z) and continued, the terminal
// has what the shell set for itself, echo as a rule: it goes off again,
// or the rest of the password would be shown as it is typed.
void keep_echo_off(int) {
  const int saved = errno;
  if (echo_off) write_echo(false);
  errno = saved;
}

// A quit (Ctrl-\) at the question ends the run as a quit does, with its
// core, but not with the terminal's echo left off: the echo goes back on
// first, then the quit comes again with its own action. (It is blocked
// while this runs and arrives as soon as the handler returns.)
void quit_with_echo(int sig) {
  if (echo_off) write_echo(true);
  set_signal(sig, SIG_DFL);
  host_syscall(SYS_kill, host_syscall(SYS_getpid), sig);
}

}  // namespace

void plat_set_echo(bool on) {
  // Only echo that was turned off here is turned on again.
  if (on != echo_off || !write_echo(on)) return;
  echo_off = !on;
  // The handlers stay, doing nothing while the echo is on. A quit that the
  // run was started to ignore stays ignored.
  if (!on) {
    set_signal(SIGCONT, keep_echo_off);
    struct sigaction quit;
    if (sigaction(SIGQUIT, nullptr, &quit) == 0 && quit.sa_handler != SIG_IGN) set_signal(SIGQUIT, quit_with_echo);
  }
}

namespace {

// Waits in ppoll (for fds, or only for the timeout when n is 0) with the
// break signals let in for the wait alone, atomically, so a break that comes
// just before the wait cannot leave it waiting. -1 when a break is pending or
// came during the wait; otherwise ppoll's count (0: the time ran out). An
// error of ppoll itself counts as ready, for the caller's next call to meet.
int wait_unless_break(pollfd* fds, nfds_t n, const timespec* timeout) {
  // The kernel's own signal masks (64 bits) and calls: the C library's
  // sigset functions and wrappers would each be one more import.
  uint64_t breaks = 0, outside = 0;
  for (int sig : kBreakSignals) breaks |= uint64_t{1} << (sig - 1);
  host_syscall(SYS_rt_sigprocmask, SIG_BLOCK, &breaks, &outside, sizeof outside);
  int result = -1;
  if (!(break_pending && break_callback)) {
    // The kernel writes the time left into its timeout: a copy.
    timespec left = timeout != nullptr ? *timeout : timespec{};
    result = static_cast<int>(
        host_syscall(SYS_ppoll, fds, n, timeout != nullptr ? &left : nullptr, &outside, sizeof outside));
    if (result < 0 && errno != EINTR) result = 1;
  }
  host_syscall(SYS_rt_sigprocmask, SIG_SETMASK, &outside, nullptr, sizeof outside);
  return result;
}

// One byte of standard input, unbuffered so that nothing beyond the answer
// is taken from a shared input. -1 at the end of the input.
int read_stdin_byte() {
  for (;;) {
    plat_check_break();
    pollfd in = {STDIN_FILENO, POLLIN, 0};
    if (wait_unless_break(&in, 1, nullptr) < 0) continue;  // a break: handled at the top
    unsigned char c;
    const long n = host_syscall(SYS_read, STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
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
  timespec end;
  host_syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &end);
  end.tv_sec += static_cast<time_t>(seconds);
  for (;;) {
    plat_check_break();
    timespec now;
    host_syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    timespec left{end.tv_sec - now.tv_sec, end.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
      left.tv_sec--;
      left.tv_nsec += 1000000000L;
    }
    if (left.tv_sec < 0) return;
    if (wait_unless_break(nullptr, 0, &left) >= 0) return;
  }
}

namespace {

// The pool's lock and its two conditions are futexes, called through
// syscall(): the lock is 0 (free), 1 (held) or 2 (held, and someone may be
// waiting); a condition is a counter that each wake moves on, so that a
// waiter that read it before unlocking cannot miss a wake after.
int pool_lock;
int pool_changed[2];

long futex(int* word, int op, int value, const timespec* timeout) {
  return host_syscall(SYS_futex, word, op | FUTEX_PRIVATE_FLAG, value, timeout, nullptr, 0);
}

// Every thread runs the same body (the pool's worker), each with its own
// argument.
void (*thread_body)(void*);

void* run_thread(void* arg) {
  thread_body(arg);
  return nullptr;
}

}  // namespace

unsigned plat_processors() {
  unsigned long mask[16] = {};
  const long n = host_syscall(SYS_sched_getaffinity, 0, sizeof mask, mask);
  unsigned count = 0;
  for (long i = 0; i < n / static_cast<long>(sizeof mask[0]); i++) {
    for (unsigned long m = mask[i]; m != 0; m &= m - 1) count++;
  }
  return count != 0 ? count : 1;
}

bool plat_start_thread(void (*body)(void*), void* arg) {
  if (thread_body != body) thread_body = body;  // (never while one reads it)
  // Never joined: the workers last as long as the run.
  pthread_t t;
  return pthread_create(&t, nullptr, run_thread, arg) == 0;
}

void plat_pool_lock() {
  int c = 0;
  if (__atomic_compare_exchange_n(&pool_lock, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
  while (__atomic_exchange_n(&pool_lock, 2, __ATOMIC_ACQUIRE) != 0) futex(&pool_lock, FUTEX_WAIT, 2, nullptr);
}

void plat_pool_unlock() {
  if (__atomic_exchange_n(&pool_lock, 0, __ATOMIC_RELEASE) == 2) futex(&pool_lock, FUTEX_WAKE, 1, nullptr);
}

void plat_pool_wake(int condition) {
  __atomic_fetch_add(&pool_changed[condition], 1, __ATOMIC_RELEASE);
  futex(&pool_changed[condition], FUTEX_WAKE, 1, nullptr);
}

void plat_pool_wait(int condition) {
  const timespec limit = {condition ^ 1, condition * 20000000L};
  const int seen = __atomic_load_n(&pool_changed[condition], __ATOMIC_ACQUIRE);
  plat_pool_unlock();
  futex(&pool_changed[condition], FUTEX_WAIT, seen, &limit);
  plat_pool_lock();
}

FILE* plat_reopen(FILE* f) {
  // "/proc/self/fd/N", N written out here (snprintf would be one more
  // import).
  char name[32] = "/proc/self/fd/";
  unsigned fd_number = static_cast<unsigned>(f->_fileno);
  char* end = name + 15;
  for (unsigned n = fd_number; n >= 10; n /= 10) end++;
  do {
    *--end = static_cast<char>('0' + fd_number % 10);
  } while ((fd_number /= 10) != 0);
  const int fd = host_openat(AT_FDCWD, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE* again = fdopen(fd, "rb");
  if (again == nullptr) host_syscall(SYS_close, fd);
  return again;
}
