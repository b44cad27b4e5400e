// Installers, run as a user runs them: a self-extracting file whose main
// header carries an installer item, run with real arguments and standard
// input; its setup script writes what it was given (arguments, working
// folder, the two variables) to a file outside the run folder, and every
// run has a TMPDIR of its own, so what the run folder left behind shows.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "common/install_item.h"
#include "extract_fixture.h"
#include "support/targets.h"

namespace {

using namespace extract_e2e;
using testsupport::file_exists;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;

struct File {
  std::string path;  // stored form
  std::string content;
  uint16_t mode = 0755;
};

// Writes what it was given to $PROBE and ends with the code of its first
// argument when it is a number ("TERM" kills itself).
const char kProbe[] =
    "#!/bin/sh\n"
    "{ printf 'cwd=%s\\n' \"$(pwd)\"; printf 'file=%s\\n' \"$VUVODO_FILE\"\n"
    "  printf 'start=%s\\n' \"$VUVODO_START_DIR\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > \"$PROBE\"\n"
    "case $1 in TERM) kill -TERM $$;; [0-9]*) exit $1;; esac\n";

pack::HeaderFields unix_fields(const std::string& path, uint16_t mode) {
  pack::HeaderFields f = entry_fields(path);
  f.extended = {pack::unix_item(0, mode, 1234567890, 0)};
  return f;
}

Bytes installer(const std::vector<File>& files, const std::string& run, const std::vector<std::string>& args = {},
                uint8_t rule = kiv::kRunInTemp, const std::string& folder = "", const std::string& licence = "") {
  ArchiveBuilder a("", kArchiveTime, "SETUP.RUN", {pack::install_item(rule, run, folder, licence, args)});
  for (const File& f : files) a.stored(unix_fields(f.path, f.mode), bytes_of(f.content));
  return a.finish();
}

Bytes probe_installer(const std::vector<std::string>& args = {}, uint8_t rule = kiv::kRunInTemp,
                      const std::string& folder = "", const std::string& licence = "") {
  return installer({{"SETUP.SH", kProbe}, {"DATA.TXT", "data\n", 0644}}, "SETUP.SH", args, rule, folder, licence);
}

// One installer in a tree of its own, with a private TMPDIR and the probe's
// output file outside both.
struct InstallerRun {
  explicit InstallerRun(const Bytes& archive) : sfx(archive, "setup.run") {
    mkdir((sfx.root() + "/tmp").c_str(), 0700);
  }
  std::string tmp() const { return sfx.root() + "/tmp"; }
  std::string probe() const { return sfx.root() + "/probe.txt"; }
  RunResult run(std::vector<std::string> args, std::string input = {}) const {
    RunOptions o;
    o.args = std::move(args);
    o.input = std::move(input);
    o.no_stdin = o.input.empty();
    o.env = {"TMPDIR=" + tmp(), "PROBE=" + probe()};
    return sfx.run_with(std::move(o));
  }
  std::string probed() const { return file_exists(probe()) ? text_of(probe()) : "(not run)"; }
  std::vector<std::string> left_in_tmp() const { return testsupport::list_tree(tmp()); }
  SfxRun sfx;
};

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string probe_text(const std::string& cwd, const InstallerRun& s, const std::vector<std::string>& args) {
  std::string out = "cwd=" + cwd + "\nfile=" + real_path(s.sfx.exe()) + "\nstart=" + real_path(s.sfx.work()) + "\n";
  for (const auto& a : args) out += "[" + a + "]\n";
  return out;
}

// The run folder's path, from the probe's cwd line.
std::string probed_cwd(const InstallerRun& s) {
  const std::string text = s.probed();
  return text.rfind("cwd=", 0) == 0 ? text.substr(4, text.find('\n') - 4) : "";
}

// The lines of a -y run of the probe installer up to the count line.
std::string frame_and_files(const InstallerRun& s, const std::string& shown_args) {
  return s.sfx.head() + "Installer         : runs SETUP.SH" + shown_args +
         "\nRun folder        : a temporary folder\n" + extracting("SETUP.SH") +
         unstoring_ok(static_cast<long>(strlen(kProbe))) + extracting("DATA.TXT") + unstoring_ok(5) + count_line(2);
}

TEST(Installer, ArgumentsReachTheCommandExactly) {
  // The fixed ones first, then what follows "--", each as it was given.
  const std::vector<std::string> fixed = {"--mode=a b", "", "it's"};
  // The first would be a destination to any other run.
  const std::vector<std::string> user = {"out/", "$HOME", "`id`", "a;b", "\"q\"", "", "Grüße 日本", "-x", "--"};
  InstallerRun s(probe_installer(fixed));
  std::vector<std::string> args = {"-y", "-i", "--"};
  args.insert(args.end(), user.begin(), user.end());
  auto r = s.run(args);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, frame_and_files(
                       s, " '--mode=a b' '' 'it'\\''s' 'out/' '$HOME' '`id`' 'a;b' '\"q\"' '' 'Grüße 日本' '-x' '--'"));
  std::vector<std::string> all = fixed;
  all.insert(all.end(), user.begin(), user.end());
  const std::string cwd = probed_cwd(s);
  EXPECT_EQ(cwd.rfind(real_path(s.tmp()) + "/.vuvodo-", 0), 0u) << cwd;
  EXPECT_EQ(s.probed(), probe_text(cwd, s, all));
  EXPECT_TRUE(s.left_in_tmp().empty());  // the run folder is gone
  EXPECT_TRUE(s.sfx.files().empty());    // and nothing came into the current folder
}

TEST(Installer, ExitCodesPassThrough) {
  struct Case {
    std::string arg;
    int code;
  } cases[] = {{"0", 0}, {"3", 3}, {"TERM", 128 + SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    InstallerRun s(probe_installer({c.arg}));
    auto r = s.run({"-y", "-i"});
    EXPECT_EQ(r.exit_code, c.code) << r.out;
    EXPECT_EQ(r.out, frame_and_files(s, " '" + c.arg + "'"));
    EXPECT_NE(s.probed(), "(not run)");
    EXPECT_TRUE(s.left_in_tmp().empty());
  }
}

TEST(Installer, CommandThatCannotStart) {
  struct Case {
    std::vector<File> files;
    std::string run, why;
    int code;
  } cases[] = {
      {{{"DATA.TXT", "x", 0644}}, "SETUP.SH", "No such file or directory", 127},
      {{{"SETUP.SH", "echo not executable\n", 0644}}, "SETUP.SH", "Permission denied", 126},
      {{{"SETUP.SH", "no first line the kernel knows\n", 0755}}, "SETUP.SH", "Exec format error", 126},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    InstallerRun s(installer(c.files, c.run));
    auto r = s.run({"-y", "-i"});
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_NE(r.out.find("     " + std::to_string(c.files.size()) + " file(s)\n\nCan't run SETUP.SH: " + c.why + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(s.left_in_tmp().empty());
  }
}

TEST(Installer, BreakDuringTheCommandStillCleansUp) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "-k" : "");
    InstallerRun s(installer({{"SETUP.SH", "#!/bin/sh\npwd > \"$PROBE\"\necho started\nexec sleep 30\n"}}, "SETUP.SH"));
    RunOptions o;
    o.args = {"-y", "-i"};
    if (keep) o.args.push_back("-k");
    o.no_stdin = true;
    o.env = {"TMPDIR=" + s.tmp(), "PROBE=" + s.probe()};
    o.signal_number = SIGINT;
    o.signal_after = "started\n";
    o.timeout_seconds = 20;
    auto r = s.sfx.run_with(o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 128 + SIGINT) << r.out;  // the command's: it got the break
    const std::string folder = s.probed().substr(0, s.probed().size() - 1);
    if (keep) {
      EXPECT_NE(r.out.find("started\nKept " + s.tmp() + "/.vuvodo-"), std::string::npos) << r.out;
      EXPECT_EQ(s.left_in_tmp(), std::vector<std::string>({folder.substr(folder.rfind('/') + 1) + "/",
                                                           folder.substr(folder.rfind('/') + 1) + "/SETUP.SH"}));
    } else {
      EXPECT_TRUE(ends_with(r.out, "started\n")) << r.out;
      EXPECT_TRUE(s.left_in_tmp().empty());
    }
  }
}

TEST(Installer, NothingRunsUnlessEveryEntryCameOutWhole) {
  struct Case {
    const char* what;
    int done;
    std::function<void(ArchiveBuilder&)> add;
  } cases[] = {
      {"a damaged entry", 2,
       [](ArchiveBuilder& a) {
         pack::HeaderFields f = unix_fields("BAD.TXT", 0644);
         Bytes data = bytes_of("good data");
         f.original_size = f.compressed_size = static_cast<uint32_t>(data.size());
         f.file_crc = 0x12345678;
         a.raw(f, data);
       }},
      {"a refused name", 1, [](ArchiveBuilder& a) { a.stored(unix_fields("..\\OUT.TXT", 0644), bytes_of("x")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveBuilder a("", kArchiveTime, "SETUP.RUN", {pack::install_item(kiv::kRunInTemp, "SETUP.SH", "", "", {})});
    a.stored(unix_fields("SETUP.SH", 0755), bytes_of(kProbe));
    c.add(a);
    InstallerRun s(a.finish());
    auto r = s.run({"-y", "-i"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(ends_with(r.out, count_line(c.done) + "\nFound     1 error(s)! Not run.\n")) << r.out;
    EXPECT_EQ(s.probed(), "(not run)");
    EXPECT_TRUE(s.left_in_tmp().empty());
    EXPECT_TRUE(s.sfx.outside() == std::vector<std::string>({"bin/", "bin/setup.run", "tmp/"}));
  }
}

// The licence and the question, at a terminal (through a pseudo-terminal)
// and without one.
struct TerminalRun {
  std::string seen;
  int exit_code = -1;
};

// Each answer is typed once the run has asked (the terminal echoes what is
// typed at once, so typing ahead would mix the echo into what comes before).
TerminalRun run_on_terminal(const InstallerRun& s, const std::vector<std::string>& args,
                            const std::vector<std::string>& answers) {
  TerminalRun t;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(s.sfx.work().c_str()) != 0) _exit(99);
    setenv("TMPDIR", s.tmp().c_str(), 1);
    setenv("PROBE", s.probe().c_str(), 1);
    std::vector<char*> argv = {const_cast<char*>(s.sfx.exe().c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  size_t next = 0;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
    t.seen.append(buf, static_cast<size_t>(n));
    if (next < answers.size() && ends_with(t.seen, "? ")) {
      const std::string line = answers[next++] + "\n";
      if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  t.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return t;
}

TEST(Installer, LicenceIsAcceptedOnlyByTheUser) {
  const std::string licence = "Use it \x1b[31mkindly.\n";  // shown through the comment filter
  InstallerRun s(probe_installer({}, kiv::kRunInTemp, "", licence));
  const std::string shown_licence = "Use it ?[31mkindly.\n";

  // No terminal: refused before anything is extracted, whatever the input says.
  auto r = s.run({"-i"}, "y\ny\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, s.sfx.head() + "Installer         : runs SETUP.SH\nRun folder        : a temporary folder\n" +
                       shown_licence + "\nNo terminal: use -y\n");
  EXPECT_EQ(s.probed(), "(not run)");

  struct Case {
    std::vector<std::string> answers;
    int code;
    std::string tail;  // what the terminal shows after the licence
  } cases[] = {
      {{"n"}, 1, "Accept licence? n\r\n\r\nNot accepted\r\n"},
      {{"y", "n"}, 1, "Accept licence? y\r\nInstall and run SETUP.SH? n\r\n"},
      {{"y", "y"}, 0, "Accept licence? y\r\nInstall and run SETUP.SH? y\r\nExtracting SETUP.SH\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers.back());
    unlink(s.probe().c_str());
    TerminalRun t = run_on_terminal(s, {"-i"}, c.answers);
    EXPECT_EQ(t.exit_code, c.code) << t.seen;
    const std::string shown_on_terminal = "Use it ?[31mkindly.\r\n";
    const size_t at = t.seen.find(shown_on_terminal);
    ASSERT_NE(at, std::string::npos) << t.seen;
    EXPECT_EQ(t.seen.compare(at + shown_on_terminal.size(), c.tail.size(), c.tail), 0) << t.seen;
    EXPECT_EQ(s.probed() != "(not run)", c.code == 0);
    EXPECT_TRUE(s.left_in_tmp().empty());
  }
  // -y accepts it for an unattended install.
  r = s.run({"-y", "-i"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(s.probed(), "(not run)");
}

TEST(Installer, CommandsNeverRunAnything) {
  InstallerRun s(probe_installer({"3"}));
  // -x is "just the files": the output of the same archive without the item.
  ArchiveBuilder plain("", kArchiveTime, "SETUP.RUN");
  plain.stored(unix_fields("SETUP.SH", 0755), bytes_of(kProbe))
      .stored(unix_fields("DATA.TXT", 0644), bytes_of("data\n"));
  SfxRun p(plain.finish(), "setup.run");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-x", "-y", "-i"}, {"-t", "-i"}, {"-e", "-y", "-i"}}) {
    auto r = s.run(args);
    auto q = p.run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.substr(s.sfx.head().size()), q.out.substr(p.head().size()));
    EXPECT_EQ(s.probed(), "(not run)");
  }
  EXPECT_EQ(s.sfx.files(), std::vector<std::string>({"DATA.TXT", "SETUP.SH"}));
  // -l and -v say what it would run.
  auto l = s.run({"-l"});
  EXPECT_EQ(l.out.rfind(s.sfx.head() + "Installer         : runs SETUP.SH '3'\nRun folder        : a temporary folder\n"
                                       "Filename  ",
                        0),
            0u)
      << l.out;
  auto v = s.run({"-v"});
  EXPECT_NE(v.out.find("Installer         : runs SETUP.SH '3'\n"), std::string::npos);
  EXPECT_EQ(s.probed(), "(not run)");
}

TEST(Installer, RunFolderRules) {
  struct Case {
    uint8_t rule;
    std::string folder;
    std::vector<std::string> args;
    std::string shown, cwd;  // the rule line, and the run folder below work/
  } cases[] = {
      {kiv::kRunInCurrent, "", {"-y", "-i"}, "the current folder", ""},
      {kiv::kRunInNamed, "APP\\1.0", {"-y", "-i"}, " APP\\1.0 below the current", "/APP/1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.args.back());
    InstallerRun s(probe_installer({}, c.rule, c.folder));
    auto r = s.run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Run folder        :" + (c.rule == kiv::kRunInCurrent ? " " + c.shown : c.shown) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(s.probed(), probe_text(real_path(s.sfx.work()) + c.cwd, s, {}));
    // The files stay where they went.
    EXPECT_TRUE(file_exists(s.sfx.work() + c.cwd + "/DATA.TXT"));
    EXPECT_TRUE(s.left_in_tmp().empty());
  }
  // A link standing where the named folder goes is not followed.
  InstallerRun s(probe_installer({}, kiv::kRunInNamed, "APP"));
  ASSERT_EQ(symlink(s.tmp().c_str(), s.sfx.at("APP").c_str()), 0);
  auto r = s.run({"-y", "-i"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(ends_with(r.out, "\nCan't make directory APP\\\n")) << r.out;
  EXPECT_EQ(s.probed(), "(not run)");
}

// The named run folder is walked to like any destination, and then
// entered: the entries go below it even when the first of them lies in a
// folder of the run folder's own name (the walk held before it was entered
// leads nowhere now).
TEST(Installer, AFolderNamedAsTheRunFolderGoesInsideIt) {
  InstallerRun s(
      installer({{"APP\\DATA.TXT", "data\n", 0644}, {"SETUP.SH", kProbe}}, "SETUP.SH", {}, kiv::kRunInNamed, "APP"));
  auto r = s.run({"-y", "-i"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(text_of(s.sfx.at("APP/APP/DATA.TXT")), "data\n");
  EXPECT_EQ(s.probed(), probe_text(real_path(s.sfx.work()) + "/APP", s, {}));
}

TEST(Installer, RunFolderOthersMayChangeRunsNothing) {
  // Someone else's folder, or one every user may write to, could have its
  // command swapped between extraction and start: nothing runs there.
  for (bool others_own_it : {false, true}) {
    if (others_own_it && geteuid() != 0) continue;  // only the superuser can give a folder away
    SCOPED_TRACE(others_own_it ? "owned by another user" : "writable by every user");
    InstallerRun s(probe_installer({}, kiv::kRunInNamed, "APP"));
    const std::string app = s.sfx.at("APP");
    ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    if (others_own_it) {
      ASSERT_EQ(chown(app.c_str(), 65534, 65534), 0);
    } else {
      ASSERT_EQ(chmod(app.c_str(), 0777), 0);
    }
    auto r = s.run({"-y", "-i"});
    EXPECT_EQ(r.exit_code, 126) << r.out;
    EXPECT_TRUE(ends_with(r.out, "\nCan't run SETUP.SH: others may change it\n")) << r.out;
    EXPECT_EQ(s.probed(), "(not run)");
  }
}

TEST(Installer, TemporaryFolderIsPrivateAndTmpdirNamesWhere) {
  InstallerRun s(installer({{"SETUP.SH", "#!/bin/sh\nstat -c %a . > \"$PROBE\"\n"}}, "SETUP.SH"));
  auto r = s.run({"-y", "-i", "-k"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(s.probed(), "700\n");
  const std::vector<std::string> kept = s.left_in_tmp();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(ends_with(r.out, "\nKept " + s.tmp() + "/" + kept[0].substr(0, kept[0].size() - 1) + "\n")) << r.out;
  // A destination has no place: the item and TMPDIR say where the files go.
  r = s.run({"-y", "here/"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(ends_with(r.out, "\nArguments go after --\n")) << r.out;
  EXPECT_TRUE(s.sfx.files().empty());
}

// Another user of a shared TMPDIR who watches it must never learn the run
// folder's name before the folder stands there: a file made first under
// that name and then replaced by the folder let them take the name in
// between, and the run could not make its folder at all.
TEST(Installer, RunFolderNameIsNeverSeenBeforeTheFolder) {
  InstallerRun s(probe_installer());
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, s.tmp().c_str(), IN_CREATE), 0);
  auto r = s.run({"-y", "-i"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::vector<std::string> made;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const inotify_event* e = reinterpret_cast<const inotify_event*>(p);
      made.push_back(std::string(e->mask & IN_ISDIR ? "folder " : "file ") + e->name);
      p += sizeof *e + e->len;
    }
  }
  close(watch);
  ASSERT_EQ(made.size(), 1u) << testing::PrintToString(made);
  EXPECT_EQ(made[0].rfind("folder .vuvodo-", 0), 0u) << made[0];
  EXPECT_TRUE(s.left_in_tmp().empty());
}

TEST(Installer, UserArgumentsBeyondSixtyFour) {
  InstallerRun s(probe_installer());
  std::vector<std::string> args = {"-y", "-i", "--"}, user;
  for (int i = 0; i < 100; i++) user.push_back(std::to_string(i));
  args.insert(args.end(), user.begin(), user.end());
  auto r = s.run(args);
  EXPECT_EQ(r.exit_code, 0) << r.out.substr(0, 400);
  EXPECT_EQ(s.probed(), probe_text(probed_cwd(s), s, user));
  // A file specification has no place in an installer's run.
  r = s.run({"-y", "DATA.TXT"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(ends_with(r.out, "\nArguments go after --\n")) << r.out;
}

TEST(Installer, DamagedItemIsRefused) {
  // The item's CRC no longer holds: one byte of its content changed.
  Bytes good = probe_installer({"3"});
  Bytes bad = good;
  const Bytes item = pack::install_item(kiv::kRunInTemp, "SETUP.SH", "", "", {"3"});
  auto at = std::search(bad.begin(), bad.end(), item.begin(), item.end());
  ASSERT_NE(at, bad.end());
  at[item.size() - 2] ^= 0x01;
  InstallerRun s(bad);
  auto r = s.run({"-y", "-i"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, s.sfx.head() + "\nDamaged installer item\n");
  EXPECT_EQ(s.probed(), "(not run)");
  EXPECT_TRUE(s.sfx.files().empty());
  auto l = s.run({"-l"});
  EXPECT_EQ(l.exit_code, 1);
  EXPECT_EQ(l.out.substr(0, s.sfx.head().size() + 23), s.sfx.head() + "Damaged installer item\n");
}

// A tmpfs mounted noexec as TMPDIR, in a mount namespace of the test's own.
TEST(Installer, NoexecTemporaryFolderIsPassedBy) {
  if (system("unshare -m --propagation private true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no private mount namespace here (unshare -m needs the right to make one)";
  }
  InstallerRun s(probe_installer());
  const std::string script = "mount -t tmpfs -o noexec,mode=0700 tmpfs '" + s.tmp() + "' || exit 90; cd '" +
                             s.sfx.work() + "' && TMPDIR='" + s.tmp() + "' PROBE='" + s.probe() + "' '" + s.sfx.exe() +
                             "' -y -i; echo \"rc=$?\"; ls -A '" + s.sfx.work() + "'";
  RunOptions o;
  o.args = {"-m", "--propagation", "private", "sh", "-c", script};
  o.no_stdin = true;
  RunResult r = testsupport::run_program("/usr/bin/unshare", o);
  if (r.out.find("rc=") == std::string::npos) GTEST_SKIP() << "tmpfs cannot be mounted here: " << r.err;
  EXPECT_NE(r.out.find(s.tmp() + " is noexec\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.out;
  EXPECT_TRUE(ends_with(r.out, "rc=0\n")) << r.out;  // the fallback folder is gone too
  EXPECT_EQ(probed_cwd(s).rfind(real_path(s.sfx.work()) + "/.vuvodo-", 0), 0u) << s.probed();
}

// The installer on every target the build made: the probe script on the
// POSIX targets (under qemu for aarch64), and under wine a probe program
// and a batch file, with the quoting that each reads back.
class InstallerEveryTarget : public testing::TestWithParam<std::string> {};

std::string target_sfx(const testsupport::Target& t, const TempDir& dir, const Bytes& archive) {
  Bytes b = testsupport::read_file(t.module);
  b.insert(b.end(), archive.begin(), archive.end());
  const std::string exe = dir / (t.windows ? "setup.exe" : "setup.run");
  testsupport::write_file(exe, b);
  chmod(exe.c_str(), 0755);
  return exe;
}

// A Windows path (C:\... in the wine prefix, Z:\... anywhere else) as a host one.
std::string host_of(const std::string& windows) {
  std::string host = windows.size() > 2 && (windows[0] == 'C' || windows[0] == 'c')
                         ? std::string(VUVODO_WINEPREFIX) + "/drive_c" + windows.substr(2)
                         : windows.substr(2);
  for (char& c : host) c = c == '\\' ? '/' : c;
  return host;
}

std::string windows_of(const std::string& host) {
  std::string w = "Z:" + host;
  for (char& c : w) c = c == '/' ? '\\' : c;
  return w;
}

TEST_P(InstallerEveryTarget, RunsTheCommandWithItsArgumentsAndCleansUp) {
  const testsupport::Target* t = testsupport::find_target(GetParam());
  if (t == nullptr) GTEST_SKIP() << "no " << GetParam() << " module was built";
  if (!t->missing.empty()) GTEST_SKIP() << t->missing;
  TempDir dir;
  mkdir((dir / "work").c_str(), 0755);
  mkdir((dir / "tmp").c_str(), 0700);
  const std::vector<std::string> fixed = {"3", "a b", "", "q\"uote", "back\\\\slash\\", "tail\\\"", "Grüße 日本"};
  const std::vector<std::string> user = {"$x;`y`", "", "z\\"};
  Bytes archive;
  if (t->windows) {
    if (std::string(VUVODO_WIN_PROBE).empty()) GTEST_SKIP() << "no Windows cross compiler for the probe program";
    ArchiveBuilder a("", kArchiveTime, "SETUP.EXE",
                     {pack::install_item(kiv::kRunInTemp, "BIN\\PRO BE.EXE", "", "", fixed)});
    a.directory("BIN").stored(entry_fields("BIN\\PRO BE.EXE"), testsupport::read_file(VUVODO_WIN_PROBE));
    archive = a.finish();
  } else {
    archive = probe_installer(fixed);
  }
  const std::string exe = target_sfx(*t, dir, archive);
  RunOptions o;
  o.args = {"-y", "-i", "--"};
  o.args.insert(o.args.end(), user.begin(), user.end());
  o.cwd = dir / "work";
  o.no_stdin = true;
  o.env = {"TMPDIR=" + dir / "tmp", "PROBE=" + (t->windows ? windows_of(dir / "probe.txt") : dir / "probe.txt")};
  auto r = testsupport::run_on(*t, exe, o);
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  const std::string probed = file_exists(dir / "probe.txt") ? text_of(dir / "probe.txt") : "(not run)";
  std::string want_args;
  for (const auto& a : fixed) want_args += "[" + a + "]\n";
  for (const auto& a : user) want_args += "[" + a + "]\n";
  ASSERT_NE(probed.find("\nstart="), std::string::npos) << probed;
  EXPECT_EQ(probed.substr(probed.find('[')), want_args);
  const std::string cwd = probed.substr(4, probed.find('\n') - 4);
  EXPECT_NE(cwd.find(".vuvodo-"), std::string::npos) << cwd;
  // The run folder is gone, and nothing came into the current folder.
  EXPECT_FALSE(file_exists(t->windows ? host_of(cwd) : cwd)) << cwd;
  EXPECT_TRUE(testsupport::list_tree(dir / "work").empty());
}

// A break while the command runs: it reaches the command, the module waits
// for it and still removes the run folder (through qemu for aarch64).
TEST_P(InstallerEveryTarget, ABreakDuringTheCommandStillCleansUp) {
  const testsupport::Target* t = testsupport::find_target(GetParam());
  if (t == nullptr) GTEST_SKIP() << "no " << GetParam() << " module was built";
  if (!t->missing.empty()) GTEST_SKIP() << t->missing;
  if (t->windows) GTEST_SKIP() << "the break of a Windows command is not tried under wine";
  if (t->launcher.empty()) GTEST_SKIP() << "the host's own: Installer.BreakDuringTheCommandStillCleansUp";
  TempDir dir;
  mkdir((dir / "work").c_str(), 0755);
  mkdir((dir / "tmp").c_str(), 0700);
  const std::string exe = target_sfx(
      *t, dir, installer({{"SETUP.SH", "#!/bin/sh\npwd > \"$PROBE\"\necho started\nexec sleep 30\n"}}, "SETUP.SH"));
  RunOptions o;
  o.args = {"-y", "-i"};
  o.cwd = dir / "work";
  o.no_stdin = true;
  o.env = {"TMPDIR=" + dir / "tmp", "PROBE=" + dir / "probe.txt"};
  o.signal_number = SIGINT;
  o.signal_after = "started\n";
  o.timeout_seconds = 25;
  auto r = testsupport::run_on(*t, exe, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + SIGINT) << r.out;
  EXPECT_TRUE(file_exists(dir / "probe.txt"));
  EXPECT_TRUE(testsupport::list_tree(dir / "tmp").empty());
}

INSTANTIATE_TEST_SUITE_P(Cross, InstallerEveryTarget,
                         testing::Values("linux-x86_64", "linux-aarch64", "windows-x86_64"),
                         [](const testing::TestParamInfo<std::string>& p) {
                           std::string n = p.param;
                           for (char& c : n) c = c == '-' ? '_' : c;
                           return n;
                         });

// A batch file runs through cmd.exe, whose own reading of its command line
// decides what may be passed: what it would act on is refused, not run.
// A Windows program's exit code is 32 bits: one with its top bit set (an
// NTSTATUS such as 0xC000013A, a console program ended by Ctrl-C) is the
// command's code like any other, never taken for a command that could not
// start. Under wine the host sees its low byte.
TEST(InstallerWindows, ExitCodesOfEveryWidthPassThrough) {
  const testsupport::Target* t = testsupport::find_target("windows-x86_64");
  if (t == nullptr) GTEST_SKIP() << "no Windows module was built";
  if (!t->missing.empty()) GTEST_SKIP() << t->missing;
  if (std::string(VUVODO_WIN_PROBE).empty()) GTEST_SKIP() << "no Windows cross compiler for the probe program";
  struct Case {
    std::string arg;
    int code;
  } cases[] = {{"3", 3}, {"0xC000013A", 0x3A}, {"0xC0000005", 0x05}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    TempDir dir;
    mkdir((dir / "work").c_str(), 0755);
    ArchiveBuilder a("", kArchiveTime, "SETUP.EXE",
                     {pack::install_item(kiv::kRunInTemp, "PROBE.EXE", "", "", {c.arg})});
    a.stored(entry_fields("PROBE.EXE"), testsupport::read_file(VUVODO_WIN_PROBE));
    const std::string exe = target_sfx(*t, dir, a.finish());
    RunOptions o;
    o.args = {"-y", "-i"};
    o.cwd = dir / "work";
    o.no_stdin = true;
    o.env = {"PROBE=" + windows_of(dir / "probe.txt")};
    auto r = testsupport::run_on(*t, exe, o);
    EXPECT_EQ(r.exit_code, c.code) << r.out;
    EXPECT_EQ(r.out.find("Can't run"), std::string::npos) << r.out;
    EXPECT_TRUE(file_exists(dir / "probe.txt"));
  }
}

TEST(InstallerWindows, BatchFilesAndWhatCmdWouldActOn) {
  const testsupport::Target* t = testsupport::find_target("windows-x86_64");
  if (t == nullptr) GTEST_SKIP() << "no Windows module was built";
  if (!t->missing.empty()) GTEST_SKIP() << t->missing;
  struct Case {
    std::vector<std::string> user;
    int code;
    std::string probed, said;
  } cases[] = {
      {{"d e", "f;g", ""}, 3, "args=\"a b\" c \"d e\" \"f;g\" \"\"\r\n", ""},
      // cmd.exe gives backslashes no meaning: none is added before the
      // closing quote.
      {{"g h\\", "i\\"}, 3, "args=\"a b\" c \"g h\\\" i\\\r\n", ""},
      {{"x&y"}, 126, "(not run)", "Can't run SETUP.BAT: an argument holds a character that cmd.exe would act on"},
      {{"50%"}, 126, "(not run)", "Can't run SETUP.BAT: an argument holds a character that cmd.exe would act on"},
      {{"say \"hi\""},
       126,
       "(not run)",
       "Can't run SETUP.BAT: an argument holds a character that cmd.exe would act on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user[0]);
    TempDir dir;
    mkdir((dir / "work").c_str(), 0755);
    ArchiveBuilder a("", kArchiveTime, "SETUP.EXE",
                     {pack::install_item(kiv::kRunInTemp, "SETUP.BAT", "", "", {"a b", "c"})});
    a.stored("SETUP.BAT", "@echo off\r\necho args=%*> \"%PROBE%\"\r\nexit /b 3\r\n");
    const std::string exe = target_sfx(*t, dir, a.finish());
    RunOptions o;
    o.args = {"-y", "-i", "--"};
    o.args.insert(o.args.end(), c.user.begin(), c.user.end());
    o.cwd = dir / "work";
    o.no_stdin = true;
    o.env = {"PROBE=" + windows_of(dir / "probe.txt")};
    auto r = testsupport::run_on(*t, exe, o);
    EXPECT_EQ(r.exit_code, c.code) << r.out;
    EXPECT_EQ(file_exists(dir / "probe.txt") ? text_of(dir / "probe.txt") : "(not run)", c.probed);
    if (!c.said.empty()) {
      EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    }
  }
}

}  // namespace
