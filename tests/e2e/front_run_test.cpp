// The run's frame on the real module: the help screen, the argument limits,
// the password check, quiet runs, the banner, the archive date and comment,
// the "Continue extraction? " query answered on standard input, and the
// fatal messages of a damaged archive, each compared with the whole output
// and the exit code.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "front_fixture.h"
#include "support/archive_writer.h"

using namespace front_e2e;

namespace {

const std::string kHelp =
    "Usage: VUVODO [-command] [-switch(s)] [directory\\] [file(s)]\n"
    "\n"
    "Commands:\n"
    "e: Extract files            v: Verbosely list contents\n"
    "l: List contents            x: eXtract files with pathname (default)\n"
    "t: Test contents\n"
    "\n"
    "Switches:\n"
    "a: show ANSI comments       n: only New files\n"
    "c: skip time stamp Check    p: match with Pathname\n"
    "f: Freshen existing files   s: Skip security check\n"
    "g: unGarble with password   u: Update files\n"
    "i: no progress Indicator    y: assume Yes on queries\n"
    "k: Keep installer's folder\n"
    "\n"
    "Look before extracting: -l lists, -t tests, neither writes.\n"
    "More where vuvodo is installed: man vuvodo\n";

std::vector<Entry> one_entry() {
  Entry e;
  e.path = "A.TXT";
  e.original_size = e.compressed_size = 5;
  return {e};
}

// The archive of one entry with its local header block changed by fn
// (offset 0 is the block's first byte, the 0x60 of its id).
template <class F>
Bytes with_damaged_local_header(F fn) {
  Bytes out;
  testsupport::ArchiveWriter w(out);
  pack::HeaderFields main;
  main.timestamp = kArchiveTime;
  w.main_header(main);
  const size_t local = out.size();
  pack::HeaderFields f;
  f.path = "A.TXT";
  w.add_stored(f, Bytes{'h', 'e', 'l', 'l', 'o'});
  w.end_marker();
  fn(out, local);
  return out;
}

}  // namespace

TEST(FrontRun, HelpScreenForAnyUnknownLetter) {
  SfxRun sfx(archive_of(one_entry()), "SETUP-1.RUN");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-?"}, {"-l", "-x?"}, {"-h"}, {"-qy", "-?"}, {"a.txt", "-lw"}}) {
    auto r = sfx.run(args);
    EXPECT_EQ(r.exit_code, 1) << args.back();
    // The banner names the file after its last '/', as it was called.
    EXPECT_EQ(r.out, testsupport::banner("SETUP-1.RUN") + kHelp) << args.back();
  }
}

TEST(FrontRun, AtMostSixtyFourSpecifications) {
  SfxRun sfx(archive_of(one_entry()));
  std::vector<std::string> args{"-l", "dest/"};
  std::string unselecting;
  for (int i = 0; i < 64; i++) {
    char name[16];
    snprintf(name, sizeof name, "N%d.X", i);
    args.push_back(name);
    unselecting += std::string("No entry selected by ") + name + "\n";
  }
  auto r = sfx.run(args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, sfx.head() + "     0 file(s)\n" + unselecting + "\nFound    64 error(s)!\n");

  args.push_back("ONE-TOO-MANY");
  r = sfx.run(args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "\nToo many arguments\n");  // before the banner
}

TEST(FrontRun, PasswordMissingAfterTheBanner) {
  SfxRun sfx(archive_of(one_entry()), "s.run");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-g"}, {"-l", "-ag"}, {"-lg", "secret"}}) {
    auto r = sfx.run(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.out, testsupport::banner("s.run") + "\nPassword missing\n") << args[0];
  }
  auto r = sfx.run({"-lgSecret", "nothing"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, sfx.head() + "     0 file(s)\nNo entry selected by nothing\n\nFound     1 error(s)!\n");
}

TEST(FrontRun, QuietOnlyTogetherWithYes) {
  SfxRun sfx(archive_of(one_entry()));
  auto r = sfx.run({"-qy", "-l"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  r = sfx.run({"-l", "-q", "-y", "-g"});  // errors are silenced too
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  r = sfx.run({"-lq", "nothing"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, sfx.head() + "     0 file(s)\nNo entry selected by nothing\n\nFound     1 error(s)!\n");
}

TEST(FrontRun, ArchiveDateAndCommentWithControlCharactersFiltered) {
  const std::string comment = "Line 1\r\n\x1b[2J\tTab\x07\x01\x7f\xe9 end\n";
  SfxRun sfx(archive_of({}, comment, pack_time(2107, 12, 31, 23, 59, 58)));
  auto r = sfx.run({"-l"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, sfx.head("2107-12-31 23:59:58", "Line 1\r\n?[2J\tTab???\xe9 end\n") + "     0 file(s)\n");
  r = sfx.run({"-l", "-a"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, sfx.head("2107-12-31 23:59:58", comment) + "     0 file(s)\n");

  // A date that no clock gives is shown as stored, field by field.
  SfxRun zero(archive_of({}, "no line break", 0));
  r = zero.run({"-t"});
  EXPECT_EQ(r.out, zero.head("1980-00-00 00:00:00", "no line break") + "     0 file(s)\n");
}

TEST(FrontRun, ContinueExtractionAnsweredOnStandardInput) {
  SfxRun sfx(archive_of(one_entry()));
  const std::string asked = sfx.head() + "Continue extraction? ";
  const std::string again = "Yes, No, or Quit? ";
  const std::string kEnded = "\nno answer: standard input has ended; use -y to answer yes\n";
  struct Case {
    std::string input;
    std::string out;
  };
  const Case cases[] = {
      {"n\n", asked},
      {"No\n", asked},
      {"\n  \nN\n", asked + again + again},
      {"q\n", asked},
      {"maybe\nquit\n", asked + again},
      // The end of the input ends the run, saying why.
      {"", asked + kEnded},
      {"\n", asked + again + kEnded},
  };
  for (const Case& c : cases) {
    auto r = sfx.run({}, c.input);
    EXPECT_EQ(r.exit_code, 1) << c.input;
    EXPECT_EQ(r.out, c.out) << c.input;
    EXPECT_TRUE(sfx.files().empty()) << c.input;
  }

  // Yes goes on; e, x and y ask nothing (an archive without entries, so the
  // run ends at its count line).
  SfxRun empty(archive_of({}));
  auto r = empty.run({}, "  yE\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, empty.head() + "Continue extraction?      0 file(s)\n");
  r = empty.run({"-x"}, "n\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, empty.head() + "     0 file(s)\n");
}

TEST(FrontRun, DamagedArchives) {
  struct Case {
    const char* what;
    Bytes archive;
    std::string tail;  // after the frame
  };
  const std::string bad = "\nBad archive header\n";
  const std::string crc = "\nHeader data error\n";
  const std::string cut = "\nCan't read file!  Damaged file?\n";
  const Bytes whole = archive_of(one_entry());
  const Bytes no_end(whole.begin(), whole.end() - 4);      // without its end marker
  const Bytes short_data(whole.begin(), whole.end() - 6);  // the entry's data cut short
  const Case cases[] = {
      {"local id", with_damaged_local_header([](Bytes& b, size_t at) { b[at + 1] = 0xEB; }), bad},
      {"local size 2601", with_damaged_local_header([](Bytes& b, size_t at) {
         b[at + 2] = 2601 & 0xFF;
         b[at + 3] = 2601 >> 8;
       }),
       bad},
      {"one bit of the basic header", with_damaged_local_header([](Bytes& b, size_t at) { b[at + 4 + 12] ^= 0x04; }),
       crc},
      {"no end marker", no_end, cut},
      {"data cut short", short_data, cut},
  };
  for (const Case& c : cases) {
    SfxRun sfx(c.archive);
    auto r = sfx.run({"-l", "nothing"});
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.out, sfx.head() + c.tail) << c.what;
  }
}

TEST(FrontRun, EndMarkerInPlaceOfTheMainHeader) {
  // 60 EA 00 00 and four zero bytes pass the scan (the CRC of nothing), but
  // an end marker is no main header.
  Bytes marker{0x60, 0xEA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  SfxRun sfx(marker, "m.run");
  auto r = sfx.run({"-l"});
  EXPECT_EQ(r.exit_code, 1);
  const std::string frame = sfx.head();
  EXPECT_EQ(r.out, frame.substr(0, frame.find("Archive date")) + "\nBad archive header\n");
}

TEST(FrontRun, BreakDuringTheQuery) {
  // An answer that never ends: the module is still reading it when the
  // break comes, and ends the run with exit code 1.
  SfxRun sfx(archive_of(one_entry()));
  testsupport::RunOptions o;
  o.input = std::string(8 << 20, ' ');
  o.cwd = sfx.exe().substr(0, sfx.exe().rfind('/'));
  o.signal_number = SIGINT;
  o.signal_after = "Continue extraction? ";
  // The run ends with most of the input unread; writing the rest must fail
  // here, not end the test process.
  void (*old_pipe)(int) = signal(SIGPIPE, SIG_IGN);
  auto r = testsupport::run_sfx(sfx.exe(), o);
  signal(SIGPIPE, old_pipe);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, sfx.head() + "Continue extraction? \nBreak signaled!\n");
}

TEST(FrontRun, EmptyArgumentSelectsNothingAndNamesNoDestination) {
  SfxRun sfx(archive_of(one_entry()));
  auto r = sfx.run({"-l", ""});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, sfx.head() + "     0 file(s)\nNo entry selected by \n\nFound     1 error(s)!\n");
}

TEST(FrontRun, BreakWhileTheOutputIsBlockedLosesNothingPrinted) {
  // A long listing into a pipe that nobody reads yet: the module blocks in
  // a write to standard output, and the break comes then. Everything it had
  // printed must still arrive, followed by the break message.
  std::vector<Entry> entries(3000);
  for (size_t i = 0; i < entries.size(); i++) {
    char name[32];
    snprintf(name, sizeof name, "F%zu.TXT", i);
    entries[i].path = name;
  }
  SfxRun sfx(archive_of(entries));
  const std::string full = sfx.run({"-l"}).out;
  ASSERT_GT(full.size(), 200000u);

  int out_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    close(out_pipe[0]);
    close(out_pipe[1]);
    signal(SIGINT, SIG_DFL);
    execl(sfx.exe().c_str(), sfx.exe().c_str(), "-l", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out_pipe[1]);
  // Wait until the pipe is full, then a little longer so the module sits in
  // its blocked write.
  const int capacity = fcntl(out_pipe[0], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  int held = 0;
  for (int i = 0; i < 1000 && held < capacity; i++) {
    usleep(5000);
    ASSERT_EQ(ioctl(out_pipe[0], FIONREAD, &held), 0);
  }
  ASSERT_EQ(held, capacity);
  usleep(100 * 1000);
  kill(pid, SIGINT);
  // Read only once the module has had its time to take the break: a read
  // before that would free room in the pipe and let the blocked write end.
  usleep(200 * 1000);

  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);

  const std::string tail = "\nBreak signaled!\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  const std::string body = out.substr(0, out.size() - tail.size());
  EXPECT_EQ(full.substr(0, body.size()), body);
  // The write that was blocked held output beyond what the pipe had taken.
  EXPECT_GT(body.size(), static_cast<size_t>(held));
}

TEST(FrontRun, OutputBeforeAWaitIsShownDuringIt) {
  // A garbled entry whose data is no valid stream: the run waits before it
  // reports the bad data. What it printed before the wait must be visible
  // during it, even without the progress display, which flushes by itself.
  Entry e;
  e.path = "G.BIN";
  e.flags = kiv::kFlagGarbled;
  e.original_size = 1000;
  e.compressed_size = 64;
  SfxRun sfx(archive_of({e}));
  testsupport::RunOptions o;
  o.args = {"-t", "-i", "-gpassword"};
  o.cwd = sfx.exe().substr(0, sfx.exe().rfind('/'));
  o.signal_number = SIGINT;
  o.signal_after = "bytes, ";
  auto r = testsupport::run_sfx(sfx.exe(), o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, sfx.head() + "Testing G.BIN\n      1000 bytes, \nBreak signaled!\n");
}

TEST(FrontRun, ImageBehindAPathTooLongToKeepIsStillTheOneRead) {
  // The module keeps its own path in 512 characters. Started by a longer
  // absolute path, it must still read its own archive, never a file of some
  // fixed name in the working directory.
  if (testsupport::through_unkiv()) GTEST_SKIP() << "the module's own image; unkiv is given its file by name";
  testsupport::TempDir top;
  std::string deep = top.path();
  while (deep.size() < 600) {
    deep += "/" + std::string(60, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  const std::string exe = testsupport::make_sfx(deep + "/setup.run", archive_of({}, "its own archive\n"));
  testsupport::make_sfx(top / "VUVODO.EXE", archive_of({}, "another archive\n"));
  testsupport::RunOptions o;
  o.args = {"-l"};
  o.cwd = top.path();
  auto r = testsupport::run_program(exe, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Archive date      : 1993-06-15 12:30:44\nits own archive\n     0 file(s)\n"), std::string::npos)
      << r.out;
}

// Run with standard input or output closed, the module never gives their
// numbers to a file of its own: the archive read as standard input would
// answer the queries itself (here "y" from an entry's data, over a file
// that was there), and an extracted file opened as standard output would
// get the run's messages in its data.
TEST(FrontRun, ClosedStandardStreamsTakeNoFile) {
  auto text_of = [](const std::string& path) {
    const Bytes b = testsupport::read_file(path);
    return std::string(b.begin(), b.end());
  };
  std::string yes;
  while (yes.size() < 200000) yes += "y\n";
  struct Case {
    const char* name;
    bool close_stdout;
    std::vector<std::string> args;
    int exit_code;
    std::string b_after;  // B.TXT, there before as "old\n"
  } cases[] = {
      {"input closed: the query has no answer", false, {"-x"}, 1, "old\n"},
      {"input and output closed", true, {"-x", "-y"}, 0, "b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder a;
    a.stored("A.TXT", "a\n").directory("D").stored("D\\X.TXT", "x\n").stored("B.TXT", "b\n").stored("Y.TXT", yes);
    SfxRun sfx(a.finish());
    testsupport::write_file(sfx.at("B.TXT"), testsupport::bytes_of("old\n"));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(sfx.work().c_str()) != 0) _exit(126);
      close(0);
      if (c.close_stdout) close(1);
      const std::string unkiv = testsupport::unkiv_path();
      std::vector<char*> argv = {const_cast<char*>(sfx.exe().c_str())};
      if (testsupport::through_unkiv()) argv.insert(argv.begin(), const_cast<char*>(unkiv.c_str()));
      for (const std::string& arg : c.args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_code) << status;
    EXPECT_EQ(text_of(sfx.at("B.TXT")), c.b_after);
    if (c.exit_code == 0) {
      EXPECT_EQ(text_of(sfx.at("A.TXT")), "a\n");
      EXPECT_EQ(text_of(sfx.at("D/X.TXT")), "x\n");
      EXPECT_EQ(text_of(sfx.at("Y.TXT")), yes);
    }
  }
}

// Output that cannot be written is a failure: a listing, a test report or
// the lines of an extraction sent to a full disk end with exit code 1 and
// say so on standard error, while the files themselves are written as ever.
// Output that is written (the null device) changes nothing.
TEST(FrontRun, OutputThatCannotBeWrittenFailsTheRun) {
  const std::string failed = "Can't write standard output!\n";
  struct Case {
    std::vector<std::string> args;
    const char* device;
    int exit_code;
    std::string err;
  } cases[] = {
      {{"-l"}, "/dev/full", 1, failed},
      {{"-v"}, "/dev/full", 1, failed},
      {{"-t"}, "/dev/full", 1, failed},
      {{"-x", "-y"}, "/dev/full", 1, failed},
      {{"-t", "NONE.TXT"}, "/dev/full", 1, failed},  // failed already: its code stays
      {{"-l"}, "/dev/null", 0, ""},
      {{"-x", "-y"}, "/dev/null", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " > " + c.device);
    ArchiveBuilder a;
    a.stored("A.TXT", "a\n").directory("D").stored("D\\X.TXT", "x\n");
    SfxRun sfx(a.finish());
    testsupport::RunOptions o;
    o.cwd = sfx.work();
    o.no_stdin = true;
    o.args = {"-c", std::string("exec \"$@\" >") + c.device, "sh"};
    if (testsupport::through_unkiv()) o.args.push_back(testsupport::unkiv_path());
    o.args.push_back(sfx.exe());
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    const testsupport::RunResult r = testsupport::run_program("/bin/sh", o);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
    if (c.args[0] == "-x") {
      EXPECT_EQ(testsupport::read_file(sfx.at("D/X.TXT")), testsupport::bytes_of("x\n"));
    }
  }
}
