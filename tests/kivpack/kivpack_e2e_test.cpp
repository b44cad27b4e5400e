// kivpack and the module together, as a user runs them: pack a tree, run
// the self-extracting file with -t and -x, and compare what it printed and
// the tree it wrote with the tree that was packed.
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kivpack_test_util.h"

namespace {

using namespace kivtest;
using testsupport::Bytes;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Everything a tree can hold that the archive must bring back: empty files
// and folders, deep paths, text and binary, data that compresses and data
// that does not, a read-only file, odd and old times, a blank in a name.
void make_sample_tree(const std::string& root) {
  make_dir(root);
  make_dir(root + "/empty_dir");
  make_dir(root + "/data");
  write_file(root + "/empty.bin", "");
  write_file(root + "/notes.txt", text_lines(3000, 11));
  write_file(root + "/data/random.bin", random_bytes(100000, 12));
  Bytes block = random_bytes(1000, 13), repeat;
  for (int i = 0; i < 300; ++i) repeat.insert(repeat.end(), block.begin(), block.end());
  write_file(root + "/data/repeat.bin", repeat);
  write_file(root + "/data/readonly.txt", text_lines(40, 14));
  chmod((root + "/data/readonly.txt").c_str(), 0444);
  std::string deep = root + "/deep";
  make_dir(deep);
  for (int i = 1; i <= 20; ++i) {
    deep += "/d" + std::to_string(i);
    make_dir(deep);
  }
  write_file(deep + "/leaf.txt", "at the bottom\n");
  write_file(root + "/name with spaces.dat", random_bytes(3, 15));
  write_file(root + "/old.bin", "from 1985");
  set_mtime(root + "/old.bin", 487686645);  // 1985-06-15, an odd second
  time_t t = 1600000001;
  for (const char* f : {"/empty.bin", "/notes.txt", "/data/random.bin", "/data/repeat.bin", "/data/readonly.txt",
                        "/name with spaces.dat"}) {
    set_mtime(root + f, t);
    t += 12345;
  }
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

testsupport::RunResult run_sfx(const std::string& sfx, const std::vector<std::string>& args, const std::string& cwd) {
  testsupport::RunOptions o;
  o.args = args;
  o.no_stdin = true;
  o.cwd = cwd;
  return testsupport::run_program(sfx, o);
}

std::string count_line(int n) {
  char buf[32];
  snprintf(buf, sizeof buf, " %5d file(s)\n", n);
  return buf;
}

class KivpackRoundTrip : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { unsetenv("SOURCE_DATE_EPOCH"); }
};

TEST_P(KivpackRoundTrip, TestAndExtractGiveTheTreeBack) {
  const int level = GetParam();
  const std::string flag = std::string(1, '-') + static_cast<char>('0' + level);
  TempDir dir;
  make_sample_tree(dir / "tree");
  const int entries = 32;  // 8 files, 24 folders
  std::string sfx = dir / "out.sfx";
  auto r = kivpack({flag, "--text", "*.txt", sfx, dir / "tree"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  auto t = run_sfx(sfx, {"-t", "-i"}, dir.path());
  EXPECT_EQ(t.exit_code, 0) << t.out;
  EXPECT_EQ(count(t.out, "Testing "), static_cast<size_t>(entries)) << t.out;
  EXPECT_EQ(count(t.out, "OK   \n"), static_cast<size_t>(entries)) << t.out;
  EXPECT_TRUE(ends_with(t.out, count_line(entries))) << t.out;

  make_dir(dir / "x");
  auto x = run_sfx(sfx, {"-x", "-y", "-i"}, dir / "x");
  EXPECT_EQ(x.exit_code, 0) << x.out;
  EXPECT_TRUE(ends_with(x.out, count_line(entries))) << x.out;
  expect_same_tree(dir / "tree", dir / "x/tree");

  // What each entry was stored as: compressed where that is smaller.
  r = kivpack({"-A", flag, dir / "a.kiv", dir / "tree"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto h = parse_archive(read_file(dir / "a.kiv"), 0);
  for (const auto& e : h) {
    if (e.path == "tree\\notes.txt" || e.path == "tree\\data\\repeat.bin") {
      EXPECT_EQ(e.method, level == 0 ? 0 : 1) << e.path;
      if (level > 0) {
        EXPECT_LT(e.compressed_size * 3, e.original_size) << e.path;
      }
    }
    if (e.path == "tree\\data\\random.bin") {
      EXPECT_EQ(e.method, 0) << "random data stays stored";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryLevel, KivpackRoundTrip, ::testing::Range(0, 10));

class KivpackE2e : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("SOURCE_DATE_EPOCH"); }
  void TearDown() override { unsetenv("SOURCE_DATE_EPOCH"); }
  TempDir dir;
};

// The whole output of a test run: the banner, the archive's path, date and
// comment, one line pair per entry and the count.
TEST_F(KivpackE2e, WholeOutputOfATestRun) {
  make_dir(dir / "t");
  write_file(dir / "t/a.txt", "one\ntwo\n");
  write_file(dir / "t/b", random_bytes(1000, 5));
  const time_t epoch = 1234567890;
  setenv("SOURCE_DATE_EPOCH", std::to_string(epoch).c_str(), 1);
  std::string sfx = dir / "demo.sfx";
  auto r = kivpack({"--comment", "Demo archive\n", "--text", "*.txt", sfx, dir / "t"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  struct tm tm;
  localtime_r(&epoch, &tm);
  char date[64];
  snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec / 2 * 2);
  std::string want = testsupport::banner("demo.sfx") + "Processing archive: " + sfx + "\n" +
                     "Archive date      : " + date + "\n" + "Demo archive\n" +
                     "Testing t\n"
                     "         0 bytes, OK   \n"
                     "Testing t\\a.txt\n"
                     "         8 bytes, OK   \n"
                     "Testing t\\b\n"
                     "      1000 bytes, OK   \n" +
                     count_line(3);
  auto t = run_sfx(sfx, {"-t", "-i"}, dir.path());
  EXPECT_EQ(t.exit_code, 0);
  EXPECT_EQ(t.out, want);
}

TEST_F(KivpackE2e, GarbledWithAPasswordFile) {
  make_sample_tree(dir / "tree");
  write_file(dir / "pw", "pass word\n");
  std::string sfx = dir / "g.sfx";
  auto r = kivpack({"-9", "--text", "*.txt", "--password-file", dir / "pw", sfx, dir / "tree"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // Without the password (and no terminal to ask for one on) every file is
  // skipped, and each counts as an error: the run got nothing of them.
  auto t = run_sfx(sfx, {"-t", "-i"}, dir.path());
  EXPECT_EQ(t.exit_code, 1) << t.out;
  EXPECT_EQ(count(t.out, "File is encrypted, Skipped "), 8u) << t.out;
  EXPECT_TRUE(ends_with(t.out, count_line(24) + "\nFound     8 error(s)!\n")) << t.out;

  t = run_sfx(sfx, {"-t", "-i", "-gpass word"}, dir.path());
  EXPECT_EQ(t.exit_code, 0) << t.out;
  EXPECT_EQ(count(t.out, "OK   \n"), 32u) << t.out;

  make_dir(dir / "x");
  auto x = run_sfx(sfx, {"-x", "-y", "-i", "-gpass word"}, dir / "x");
  EXPECT_EQ(x.exit_code, 0) << x.out;
  expect_same_tree(dir / "tree", dir / "x/tree");

  // A wrong password spoils every file (stored ones, so that no damaged code
  // table ends the run early).
  r = kivpack({"-0", "--password-file", dir / "pw", sfx, dir / "tree"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  t = run_sfx(sfx, {"-t", "-i", "-gwrong"}, dir.path());
  EXPECT_EQ(t.exit_code, 1);
  // Empty files have no bytes to spoil.
  EXPECT_EQ(count(t.out, "Data error!\n"), 7u) << t.out;
}

// Reads from a terminal's master side until the text has appeared (or the
// other side is gone); returns everything read.
std::string read_until(int fd, const std::string& text, std::string& seen) {
  char buf[256];
  while (seen.find(text) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

// kivpack --password on a terminal: asks twice without echo, and the
// module then extracts with that password. Stopped at the question
// (Ctrl-Z) while the shell gives the terminal its echo back, and then
// continued, it still does not echo.
TEST_F(KivpackE2e, PasswordAskedOnTheTerminal) {
  make_dir(dir / "t");
  write_file(dir / "t/a", text_lines(100, 9));
  struct Case {
    std::string first, second;
    int exit_code;
    bool stopped = false;
  } cases[] = {
      {"tty secret", "tty secret", 0}, {"first-pw", "second-pw", 1}, {"after a stop", "after a stop", 0, true}};
  for (const auto& c : cases) {
    std::string sfx = dir / (c.first + ".sfx");
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string exe = kivpack_path();
      execl(exe.c_str(), exe.c_str(), "--password", "-q", sfx.c_str(), (dir / "t").c_str(), nullptr);
      _exit(127);
    }
    std::string seen;
    read_until(master, "Password: ", seen);
    if (c.stopped) {
      usleep(100 * 1000);  // the echo is off once the question is out
      kill(pid, SIGSTOP);
      int stop = 0;
      ASSERT_EQ(waitpid(pid, &stop, WUNTRACED), pid);
      termios t;
      ASSERT_EQ(tcgetattr(master, &t), 0);
      t.c_lflag |= ECHO;  // as the shell sets the terminal for itself
      ASSERT_EQ(tcsetattr(master, TCSANOW, &t), 0);
      kill(pid, SIGCONT);
      usleep(200 * 1000);
    }
    ASSERT_EQ(write(master, (c.first + "\n").data(), c.first.size() + 1), static_cast<ssize_t>(c.first.size() + 1));
    read_until(master, "Repeat password: ", seen);
    ASSERT_EQ(write(master, (c.second + "\n").data(), c.second.size() + 1), static_cast<ssize_t>(c.second.size() + 1));
    read_until(master, "never printed", seen);  // all there is, up to the end
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << seen;
    EXPECT_EQ(seen.find(c.first), std::string::npos) << "echoed: " << seen;
    EXPECT_EQ(seen.find(c.second), std::string::npos) << "echoed: " << seen;
    if (c.exit_code != 0) {
      EXPECT_NE(seen.find("Password: \r\nRepeat password: \r\nkivpack: the two passwords differ"), std::string::npos)
          << seen;
      EXPECT_FALSE(testsupport::file_exists(sfx));
      continue;
    }
    const std::string into = dir / ("x " + c.first);
    make_dir(into);
    auto x = run_sfx(sfx, {"-x", "-y", "-i", "-g" + c.first}, into);
    EXPECT_EQ(x.exit_code, 0) << x.out;
    expect_same_tree(dir / "t", into + "/t");
  }
}

// The bare archive behind any build of the module works the same.
TEST_F(KivpackE2e, ArchiveOnlyBehindTheModule) {
  make_sample_tree(dir / "tree");
  auto r = kivpack({"-A", dir / "a.kiv", dir / "tree/."});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string sfx = testsupport::make_sfx(dir / "m.sfx", read_file(dir / "a.kiv"));
  make_dir(dir / "x");
  auto x = run_sfx(sfx, {"-x", "-y", "-i"}, dir / "x");
  EXPECT_EQ(x.exit_code, 0) << x.out;
  expect_same_tree(dir / "tree", dir / "x");
}

// The shared corpus: real files of every kind, packed at the default level,
// extracted and compared; tested at the fastest and the best level.
TEST_F(KivpackE2e, Corpus) {
  std::string corpus = VUVODO_CORPUS_DIR;
  if (access(corpus.c_str(), R_OK) != 0) GTEST_SKIP() << "no corpus at " << corpus;
  std::string sfx = dir / "c.sfx";
  auto r = kivpack({"-q", sfx, corpus + "/."});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  make_dir(dir / "x");
  auto x = run_sfx(sfx, {"-x", "-y", "-i"}, dir / "x");
  EXPECT_EQ(x.exit_code, 0) << x.out.substr(x.out.size() > 2000 ? x.out.size() - 2000 : 0);
  expect_same_tree(corpus, dir / "x");
  for (const char* level : {"-1", "-9"}) {
    r = kivpack({"-q", level, sfx, corpus + "/."});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto t = run_sfx(sfx, {"-t", "-i"}, dir.path());
    EXPECT_EQ(t.exit_code, 0) << level;
    EXPECT_EQ(count(t.out, "Data error"), 0u) << level;
  }
}

}  // namespace
