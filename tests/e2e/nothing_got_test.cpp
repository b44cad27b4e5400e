// Runs that get the user nothing end as failures, never as success: a
// garbled entry without a password (on a terminal the password is asked
// for, once, without echo), a file specification that selects no entry
// (and a folder named where the destination was meant), a query whose
// standard input has ended; and under u and f an existing folder is kept
// without a question. Each run is the real module's, compared by its whole
// output, its exit code and the files it wrote; the terminal cases run on a
// pseudo-terminal. A text entry comes out with this host's line ends: a
// shell script packed as text still runs.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "e2e/extract_fixture.h"
#include "kivpack/kivpack_test_util.h"

using namespace extract_e2e;

namespace {

using Files = std::vector<std::string>;
using testsupport::TerminalStep;

const std::string kPlain = "plain\n";
const std::string kSecret = "the secret recipe: flour, water, salt\n";
const std::string kEnded = "\nno answer: standard input has ended; use -y to answer yes\n";

// Two entries garbled with "Sesame" around a plain one.
Bytes garbled_archive() {
  ArchiveBuilder a;
  const Bytes plain = bytes_of(kSecret);
  for (const char* name : {"SECRET.TXT", "OTHER.TXT"}) {
    pack::HeaderFields f = entry_fields(name);
    f.flags = kiv::kFlagGarbled;
    f.garble_modifier = 0x5A;
    f.compressed_size = f.original_size = static_cast<uint32_t>(plain.size());
    f.file_crc = pack::crc32_of(plain.data(), plain.size());
    a.raw(f, garbled(plain, "Sesame", 0x5A));
    if (name[0] == 'S') a.stored("PLAIN.TXT", kPlain);
  }
  return a.finish();
}

// A.TXT, and DOC\B.TXT in its folder DOC.
Bytes plain_archive() {
  ArchiveBuilder a;
  a.stored("A.TXT", kPlain).directory("DOC").stored("DOC\\B.TXT", kPlain);
  return a.finish();
}

enum Input { kNoInput, kClosedPipe, kTerminal };

struct Case {
  const char* name;
  bool garbled;
  std::vector<std::string> args;
  Input input;
  std::vector<TerminalStep> typed;  // on the terminal
  std::string out;                  // after the head
  int exit_code;
  Files files;
  // Made in the working folder before the run: folders (ending in '/',
  // dated long ago) and files holding "old\n".
  Files before = {};
};

const long kSecretSize = static_cast<long>(kSecret.size());
const long kPlainSize = static_cast<long>(kPlain.size());

// Appends what the run writes on its terminal to `out` until `until` shows
// (or the run's end, or 20 seconds).
void read_terminal_until(int master, std::string& out, const std::string& until) {
  for (int waited = 0; waited < 200 && out.find(until) == std::string::npos; waited++) {
    pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

TEST(NothingGot, EndsAsAFailure) {
  const std::string secret_skipped = "File is encrypted, Skipped SECRET.TXT\n";
  const std::string other_skipped = "File is encrypted, Skipped OTHER.TXT\n";
  const std::string plain_out = extracting("PLAIN.TXT") + unstoring_ok(kPlainSize);
  const std::string all_out = extracting("A.TXT") + unstoring_ok(kPlainSize) + extracting("DOC") + unstoring_ok(0) +
                              extracting("DOC\\B.TXT") + unstoring_ok(kPlainSize);
  const Files all_files = {"A.TXT", "DOC/", "DOC/B.TXT"};
  const Case cases[] = {
      // Garbled entries without a password: each is an error where nobody
      // can be asked.
      {"garbled, no terminal",
       true,
       {"-x", "-i"},
       kNoInput,
       {},
       secret_skipped + plain_out + other_skipped + count_line(1) + errors_line(2),
       1,
       {"PLAIN.TXT"}},
      {"garbled, terminal, y asks nothing",
       true,
       {"-x", "-y", "-i"},
       kTerminal,
       {},
       secret_skipped + plain_out + other_skipped + count_line(1) + errors_line(2),
       1,
       {"PLAIN.TXT"}},
      // On a terminal the password is asked for once, not echoed, and holds
      // for the rest of the run.
      {"garbled, terminal, the password typed",
       true,
       {"-x", "-i"},
       kTerminal,
       {{"Password: ", "Sesame\n"}},
       "Password: \n" + extracting("SECRET.TXT") + unstoring_ok(kSecretSize) + plain_out + extracting("OTHER.TXT") +
           unstoring_ok(kSecretSize) + count_line(3),
       0,
       {"OTHER.TXT", "PLAIN.TXT", "SECRET.TXT"}},
      {"garbled, terminal, nothing typed",
       true,
       {"-t", "-i"},
       kTerminal,
       {{"Password: ", "\n"}},
       "Password: \n" + secret_skipped + "Testing PLAIN.TXT\n" + size_field(kPlainSize) + "OK   \n" + other_skipped +
           count_line(1) + errors_line(2),
       1,
       {}},
      // A specification that selects nothing is named, and fails the run;
      // a folder named so is most likely a destination without its '/'.
      {"a specification selects nothing",
       false,
       {"-x", "-y", "-i", "NOSUCH.TXT"},
       kNoInput,
       {},
       count_line(0) + "No entry selected by NOSUCH.TXT\n" + errors_line(1),
       1,
       {}},
      {"a folder where the destination was meant",
       false,
       {"-x", "-y", "-i", "dest"},
       kNoInput,
       {},
       count_line(0) + "No entry selected by dest (a destination ends in /)\n" + errors_line(1),
       1,
       {"dest/"},
       {"dest/"}},
      {"one of two selects nothing",
       false,
       {"-x", "-y", "-i", "a.txt", "doc/none.*"},
       kNoInput,
       {},
       extracting("A.TXT") + unstoring_ok(kPlainSize) + count_line(1) + "No entry selected by doc/none.*\n" +
           errors_line(1),
       1,
       {"A.TXT"}},
      {"every specification selects",
       false,
       {"-x", "-y", "-i", "a.txt", "doc/*.*", "DOC"},
       kNoInput,
       {},
       all_out + count_line(3),
       0,
       all_files},
      // A query whose input has ended says so and fails, touching nothing.
      {"query, standard input is the null device",
       false,
       {"-x", "-i"},
       kNoInput,
       {},
       "A.TXT        exists, Overwrite? " + kEnded,
       1,
       {"A.TXT"},
       {"A.TXT"}},
      {"query, standard input a closed pipe",
       false,
       {"-x", "-i"},
       kClosedPipe,
       {},
       "A.TXT        exists, Overwrite? " + kEnded,
       1,
       {"A.TXT"},
       {"A.TXT"}},
      {"query, the terminal's input ended",
       false,
       {},
       kTerminal,
       {{"Continue extraction? ", "\x04"}},
       "Continue extraction? " + kEnded,
       1,
       {}},
      // Under u and f an existing folder is kept and filled, never asked
      // about (standard input has ended: a question would fail the run).
      {"update keeps an existing folder",
       false,
       {"-x", "-u", "-i"},
       kNoInput,
       {},
       extracting("A.TXT") + unstoring_ok(kPlainSize) + "DOC          exists, Skipped DOC\n" +
           extracting("DOC\\B.TXT") + unstoring_ok(kPlainSize) + count_line(2),
       0,
       all_files,
       {"DOC/"}},
      {"freshen keeps an existing folder",
       false,
       {"-x", "-f", "-i"},
       kNoInput,
       {},
       pad12("A.TXT") + " does not exist, Skipped A.TXT\nDOC          exists, Skipped DOC\n" + pad12("DOC\\B.TXT") +
           " does not exist, Skipped DOC\\B.TXT\n" + count_line(0),
       0,
       {"DOC/"},
       {"DOC/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // unkiv FILE without a command letter shows a summary instead (its own
    // tests have it): such a row is the module's alone.
    if (testsupport::through_unkiv() && c.args.empty()) continue;
    SfxRun s(c.garbled ? garbled_archive() : plain_archive());
    for (const std::string& b : c.before) {
      if (b.back() == '/') {
        ASSERT_EQ(mkdir(s.at(b).c_str(), 0755), 0);
        set_mtime(s.at(b), pack_time(1990, 1, 1, 0, 0, 0));
      } else {
        testsupport::write_file(s.at(b), std::string("old\n"));
        set_mtime(s.at(b), pack_time(1990, 1, 1, 0, 0, 0));
      }
    }
    testsupport::RunResult r;
    if (c.input == kTerminal) {
      r = s.run_on_terminal(c.args, c.typed);
    } else {
      testsupport::RunOptions o;
      o.args = c.args;
      o.no_stdin = c.input == kNoInput;
      r = s.run_with(o);
    }
    EXPECT_EQ(r.out, s.head() + c.out);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(s.files(), c.files);
    for (const std::string& f : c.files) {
      if (f.back() == '/') continue;
      std::string want = c.garbled && f != "PLAIN.TXT" ? kSecret : kPlain;
      if (std::find(c.before.begin(), c.before.end(), f) != c.before.end()) want = "old\n";
      EXPECT_EQ(text_of(s.at(f)), want) << f;
    }
  }
}

// A shell script packed as text is extracted as it was packed: no carriage
// return before its line feeds (the kernel would look for "/bin/sh\r"), and
// it runs.
TEST(NothingGot, ATextShellScriptStillRuns) {
  testsupport::TempDir dir;
  kivtest::make_dir(dir / "in");
  const std::string script = "#!/bin/sh\necho \"it runs\"\n";
  testsupport::write_file(dir / "in/run.sh", script);
  chmod((dir / "in/run.sh").c_str(), 0755);
  auto made = kivtest::kivpack({"-q", "--text", "*.sh", dir / "s.sfx", dir / "in/run.sh"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  kivtest::make_dir(dir / "out");
  testsupport::RunOptions o;
  o.args = {"-x", "-y", "-i"};
  o.no_stdin = true;
  o.cwd = dir / "out";
  auto x = testsupport::run_sfx(dir / "s.sfx", o);
  ASSERT_EQ(x.exit_code, 0) << x.out;
  EXPECT_EQ(text_of(dir / "out/run.sh"), script);
  o.args.clear();
  auto ran = testsupport::run_program(dir / "out/run.sh", o);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, "it runs\n");
}

// The password is never shown: stopped at its question (Ctrl-Z) the shell
// gives the terminal its echo back, and once continued what is typed is
// still not echoed; the run ends with the terminal as it found it.
TEST(NothingGot, PasswordUnseenAfterAStop) {
  if (testsupport::through_unkiv()) GTEST_SKIP() << "the module's own terminal handling";
  SfxRun sfx(garbled_archive());
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(sfx.work().c_str()) != 0) _exit(126);
    execl(sfx.exe().c_str(), sfx.exe().c_str(), "-x", "-i", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string out;
  auto read_until = [&](const std::string& until) { read_terminal_until(master, out, until); };
  read_until("Password: ");
  usleep(100 * 1000);  // the echo is off once the question is out
  termios t;
  ASSERT_EQ(tcgetattr(master, &t), 0);
  EXPECT_EQ(t.c_lflag & ECHO, 0u);
  kill(pid, SIGSTOP);
  int status;
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  t.c_lflag |= ECHO;  // as the shell sets the terminal for itself
  ASSERT_EQ(tcsetattr(master, TCSANOW, &t), 0);
  kill(pid, SIGCONT);
  usleep(200 * 1000);
  ASSERT_EQ(write(master, "Sesame\n", 7), 7);
  read_until("file(s)");
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(tcgetattr(master, &t), 0);
  close(master);
  EXPECT_NE(t.c_lflag & ECHO, 0u);  // the terminal as the run found it
  EXPECT_EQ(out.find("Sesame"), std::string::npos) << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
  EXPECT_EQ(sfx.files(), (Files{"OTHER.TXT", "PLAIN.TXT", "SECRET.TXT"}));
}

// A quit (Ctrl-\) at the password's question still quits, by the signal,
// but leaves the terminal's echo on, as it found it; a run started with the
// quit ignored goes on ignoring it and takes the password.
TEST(NothingGot, EchoBackAfterAQuitAtThePassword) {
  if (testsupport::through_unkiv()) GTEST_SKIP() << "the module's own terminal handling";
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "quit ignored" : "quit taken");
    SfxRun sfx(garbled_archive());
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(sfx.work().c_str()) != 0) _exit(126);
      const rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      if (ignored) signal(SIGQUIT, SIG_IGN);
      execl(sfx.exe().c_str(), sfx.exe().c_str(), "-x", "-i", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string out;
    auto read_until = [&](const std::string& until) { read_terminal_until(master, out, until); };
    read_until("Password: ");
    usleep(100 * 1000);  // the echo is off once the question is out
    termios t;
    ASSERT_EQ(tcgetattr(master, &t), 0);
    EXPECT_EQ(t.c_lflag & ECHO, 0u);
    kill(pid, SIGQUIT);
    if (ignored) {
      usleep(200 * 1000);
      ASSERT_EQ(write(master, "Sesame\n", 7), 7);
      read_until("file(s)");
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(tcgetattr(master, &t), 0);
    close(master);
    EXPECT_NE(t.c_lflag & ECHO, 0u) << out;
    if (ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
      EXPECT_EQ(sfx.files(), (Files{"OTHER.TXT", "PLAIN.TXT", "SECRET.TXT"}));
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << status << "\n" << out;
    }
  }
}
