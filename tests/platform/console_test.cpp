// The console's host side: a terminal in raw mode refuses the query, one in
// canonical mode answers it, and a break interrupts a read that is blocked
// in the kernel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "run/run.h"
#include "support/child.h"

namespace {

// A new pseudo-terminal; its other side stays open in the returned master.
int open_terminal(int* slave, bool raw) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  *slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (*slave < 0) return -1;
  termios t;
  tcgetattr(*slave, &t);
  if (raw) {
    cfmakeraw(&t);
  } else {
    t.c_lflag |= ICANON;
  }
  tcsetattr(*slave, TCSANOW, &t);
  return master;
}

void on_break() {
  printf("<break>");
  fflush(stdout);
  _exit(7);
}

}  // namespace

TEST(Console, RawTerminalRefusesTheQuery) {
  int slave = -1;
  int master = open_terminal(&slave, true);
  ASSERT_GE(master, 0);
  auto r = testsupport::in_child("", [&] {
    dup2(slave, 0);
    printf("%d", plat_stdin_is_raw() ? 1 : 0);
    ask_yes_no();
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "1\nCan't accept input in RAW mode.  Try /y switch.\n");
  close(slave);
  close(master);
}

TEST(Console, CanonicalTerminalAnswers) {
  int slave = -1;
  int master = open_terminal(&slave, false);
  ASSERT_GE(master, 0);
  ASSERT_EQ(write(master, "yes\n", 4), 4);
  auto r = testsupport::in_child("", [&] {
    dup2(slave, 0);
    printf("%d", plat_stdin_is_raw() ? 1 : 0);
    printf("<%d>", ask_yes_no());
  });
  EXPECT_EQ(r.out, "0<1>");
  close(slave);
  close(master);
}

TEST(Console, BreakInterruptsABlockedRead) {
  int in_pipe[2], out_pipe[2];
  ASSERT_EQ(pipe(in_pipe), 0);
  ASSERT_EQ(pipe(out_pipe), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    close(in_pipe[1]);
    plat_on_break(on_break);
    printf("ready");
    fflush(stdout);
    int c = plat_console_getc();  // nothing comes: only the break ends this
    printf("<read %d>", c);
    fflush(stdout);
    _exit(0);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  char buf[64];
  std::string out;
  while (out.find("ready") == std::string::npos) {
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    out.append(buf, static_cast<size_t>(n));
  }
  usleep(100 * 1000);  // let the child block in its read
  kill(pid, SIGINT);
  ssize_t n;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  int status = 0;
  waitpid(pid, &status, 0);
  close(in_pipe[1]);  // only now: the input never ended
  close(out_pipe[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(out, "ready<break>");
}
