// Runs a piece of the module in a child process with standard input fed
// from a text (none when it is empty) and standard output captured, so that paths which end the run
// (a fatal error, a Quit answer, the help screen) can be checked by their
// whole output and exit code.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace testsupport {

struct ChildResult {
  int exit_code;  // kReturned when the function came back
  std::string out;
};

constexpr int kReturned = 42;

template <class F>
ChildResult in_child(const std::string& input, F fn) {
  fflush(stdout);
  fflush(stderr);
  int out_pipe[2];
  int in_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(in_pipe) != 0) return {-1, "pipe failed"};
  pid_t pid = fork();
  if (pid < 0) return {-1, "fork failed"};
  if (pid == 0) {
    close(out_pipe[0]);
    close(in_pipe[1]);
    dup2(out_pipe[1], 1);
    dup2(in_pipe[0], 0);
    close(out_pipe[1]);
    close(in_pipe[0]);
    fn();
    fflush(stdout);
    _exit(kReturned);
  }
  close(out_pipe[1]);
  close(in_pipe[0]);
  // Small inputs only: they fit the pipe, so writing them first cannot block.
  // A short write would show as a different output.
  ssize_t written = input.empty() ? 0 : write(in_pipe[1], input.data(), input.size());
  (void)written;
  close(in_pipe[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace testsupport
