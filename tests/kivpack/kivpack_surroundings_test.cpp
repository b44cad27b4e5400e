// kivpack among files it does not control: inputs that change between the
// walk and the reading, an OUTPUT that is also an input or no regular file,
// names that cannot be stored but are excluded, and names made to upset a
// terminal. Each run is of the real kivpack; what it wrote is read back or
// run.
#include <dirent.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kivpack_test_util.h"

namespace {

using namespace kivtest;
using testsupport::Bytes;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

class KivpackSurroundings : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("SOURCE_DATE_EPOCH"); }
  TempDir dir;
};

bool is_fifo(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

bool is_link(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The names in one folder, sorted, links and pipes as themselves: a
// temporary file left behind shows here.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct PausedRun {
  int exit_code = -1;  // -1: it did not end by itself and was killed
  std::string seen;    // everything it wrote to its terminal
};

// Runs kivpack --password on a terminal of its own. kivpack asks for the
// password once the walk is done and before it reads any file, so change()
// runs exactly between the two; the password given is "pw".
PausedRun pack_with_change_after_walk(const std::vector<std::string>& args, const std::function<void()>& change) {
  PausedRun run;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return run;
  }
  if (pid == 0) {
    std::vector<std::string> all = {kivpack_path(), "--password"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  auto read_until = [&](const std::string& text) {
    char buf[512];
    while (run.seen.find(text) == std::string::npos) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      run.seen.append(buf, static_cast<size_t>(n));
    }
  };
  read_until("Password: ");
  change();
  EXPECT_EQ(write(master, "pw\n", 3), 3);
  read_until("Repeat password: ");
  EXPECT_EQ(write(master, "pw\n", 3), 3);
  read_until("\x01 never printed");  // everything, up to the end or ten quiet seconds
  // The terminal closes as kivpack ends; allow it ten more seconds to be gone.
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1000 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i) usleep(10000);
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  close(master);
  return run;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A file swapped for something else after the walk is refused, whatever
// took its place: kivpack never packs what a link planted there points to,
// never waits on a pipe, and writes nothing. A file deleted and made again
// at the same size is another file even where it gets the same inode (ext4
// gives the freed one out again at once), and so is one rewritten in place
// at the same size: its change time tells them from the file walked.
TEST_F(KivpackSurroundings, InputSwappedAfterTheWalkIsRefused) {
  write_file(dir / "secret", "the secret of another user");
  struct Case {
    std::string name;
    void (*swap)(const std::string& path, const std::string& secret);
  } cases[] = {
      {"link to a secret",
       [](const std::string& p, const std::string& s) {
         ASSERT_EQ(unlink(p.c_str()), 0);
         ASSERT_EQ(symlink(s.c_str(), p.c_str()), 0);
       }},
      {"pipe",
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(unlink(p.c_str()), 0);
         ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
       }},
      {"another file",
       [](const std::string& p, const std::string&) {
         write_file(p + ".new", "other bytes");
         ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
       }},
      {"deleted and made again at the same size",
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(unlink(p.c_str()), 0);
         write_file(p, "made again!!!");
       }},
      {"rewritten in place at the same size",
       [](const std::string& p, const std::string&) { write_file(p, "rewritten!!!!"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    make_dir(d / "tree");
    write_file(d / "tree/a.txt", "first file");
    write_file(d / "tree/b.txt", "to be swapped");
    make_dir(d / "out");
    std::string victim = d / "tree/b.txt";
    auto run =
        pack_with_change_after_walk({"-q", d / "out/x.sfx", d / "tree"}, [&] { c.swap(victim, dir / "secret"); });
    EXPECT_EQ(run.exit_code, 1) << run.seen;
    EXPECT_NE(run.seen.find("kivpack: cannot store '" + victim + "': it changed while being packed\r\n"),
              std::string::npos)
        << run.seen;
    EXPECT_TRUE(names_in(d / "out").empty());
  }
}

// A file that grows or shrinks while it is packed is stored as it was read,
// with a warning: the archive stays whole and tests OK. Small files and
// files of several segments are read differently, so both are changed.
TEST_F(KivpackSurroundings, InputThatChangesSizeIsStoredAsRead) {
  make_dir(dir / "tree");
  std::string big_text = text_lines(90000, 31);  // about 3.5 MB: several segments
  write_file(dir / "tree/big.txt", big_text);
  write_file(dir / "tree/small.txt", "short\n");
  const std::string grown = "short\nand a second line added while kivpack ran\n";
  const std::string shrunk = big_text.substr(0, 1500000);
  for (const char* level : {"-0", "-6"}) {
    SCOPED_TRACE(level);
    write_file(dir / "tree/big.txt", big_text);
    write_file(dir / "tree/small.txt", "short\n");
    auto run = pack_with_change_after_walk({level, dir / "x.sfx", dir / "tree"}, [&] {
      write_file(dir / "tree/small.txt", grown);
      ASSERT_EQ(truncate((dir / "tree/big.txt").c_str(), static_cast<off_t>(shrunk.size())), 0);
    });
    ASSERT_EQ(run.exit_code, 0) << run.seen;
    EXPECT_EQ(count_of(run.seen, "kivpack: warning: '" + (dir / "tree/small.txt") +
                                     "' changed size while being packed; stored as read (" +
                                     std::to_string(grown.size()) + " bytes)\r\n"),
              1u)
        << run.seen;
    EXPECT_EQ(count_of(run.seen, "kivpack: warning: '" + (dir / "tree/big.txt") +
                                     "' changed size while being packed; stored as read (" +
                                     std::to_string(shrunk.size()) + " bytes)\r\n"),
              1u)
        << run.seen;
    TempDir x;
    testsupport::RunOptions o;
    o.args = {"-x", "-y", "-i", "-gpw"};
    o.no_stdin = true;
    o.cwd = x.path();
    auto r = testsupport::run_program(dir / "x.sfx", o);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(count_of(r.out, "OK   \n"), 3u) << r.out;
    Bytes small = read_file(x / "tree/small.txt"), big = read_file(x / "tree/big.txt");
    EXPECT_EQ(std::string(small.begin(), small.end()), grown);
    EXPECT_TRUE(std::string(big.begin(), big.end()) == shrunk) << big.size() << " bytes extracted";
  }
}

// OUTPUT is never an input: packing it would replace what is being packed.
// The same file, however it is named (the same path, a link to it, inside
// a folder being packed), is refused before anything is written, unless it
// is excluded.
TEST_F(KivpackSurroundings, OutputThatIsAlsoAnInputIsRefused) {
  write_file(dir / "notes.txt", "my notes\n");
  make_dir(dir / "tree");
  write_file(dir / "tree/a", "a");
  write_file(dir / "tree/old.sfx", "an older output");
  ASSERT_EQ(symlink("notes.txt", (dir / "link.sfx").c_str()), 0);
  struct Case {
    std::string output;
    std::vector<std::string> inputs;
    std::string refused;  // the input named in the message
  } cases[] = {
      {dir / "notes.txt", {dir / "notes.txt"}, dir / "notes.txt"},
      {"notes.txt", {dir / "notes.txt"}, dir / "notes.txt"},
      {dir / "link.sfx", {dir / "tree", dir / "notes.txt"}, dir / "notes.txt"},
      {dir / "tree/old.sfx", {dir / "tree"}, dir / "tree/old.sfx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = {"-q", c.output};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    testsupport::RunOptions o;
    o.args = args;
    o.no_stdin = true;
    o.cwd = dir.path();
    auto r = testsupport::run_program(kivpack_path(), o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "kivpack: cannot store '" + c.refused + "': it is OUTPUT, the file being written\n");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link.sfx", "notes.txt", "tree"}));
    EXPECT_EQ(names_in(dir / "tree"), (std::vector<std::string>{"a", "old.sfx"}));
    EXPECT_TRUE(read_file(dir / "notes.txt") == Bytes({'m', 'y', ' ', 'n', 'o', 't', 'e', 's', '\n'}));
    EXPECT_TRUE(is_link(dir / "link.sfx"));
  }
  // Left out, the old output is replaced as any output is.
  auto r = kivpack({"-q", "-x", "*.sfx", dir / "tree/old.sfx", dir / "tree"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_GT(read_file(dir / "tree/old.sfx").size(), 1000u);
}

// An OUTPUT that exists must be a regular file (or a link to one, which is
// replaced by the new file); a pipe, a device or a folder is left alone.
TEST_F(KivpackSurroundings, OutputThatIsNoRegularFileIsLeftAlone) {
  write_file(dir / "f", "data");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/null", (dir / "to-null").c_str()), 0);
  ASSERT_EQ(symlink("pipe", (dir / "to-pipe").c_str()), 0);
  for (const char* name : {"pipe", "to-null", "to-pipe"}) {
    SCOPED_TRACE(name);
    auto r = kivpack({"-q", dir / name, dir / "f"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "kivpack: cannot write '" + (dir / name) + "': it is not a regular file\n");
  }
  EXPECT_TRUE(is_fifo(dir / "pipe"));
  EXPECT_TRUE(is_link(dir / "to-null"));
  EXPECT_TRUE(is_link(dir / "to-pipe"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f", "pipe", "to-null", "to-pipe"}));

  // A link to a regular file is replaced; the file it named stays.
  write_file(dir / "old", "old output");
  ASSERT_EQ(symlink("old", (dir / "to-old").c_str()), 0);
  auto r = kivpack({"-q", dir / "to-old", dir / "f"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(is_link(dir / "to-old"));
  EXPECT_EQ(read_file(dir / "old").size(), 10u);
}

// Exclusion is decided first: what is left out is never refused or warned
// about, so a tree holding names that cannot be stored can still be packed
// without them.
TEST_F(KivpackSurroundings, ExcludedInputsAreNeverRefusedOrWarnedAbout) {
  make_dir(dir / "man");
  write_file(dir / "man/Algorithm::Diff.3pm.gz", "x");
  write_file(dir / "man/back\\slash", "x");
  make_dir(dir / "man/dir:colon");
  write_file(dir / "man/dir:colon/inner", "x");
  ASSERT_EQ(symlink("ls.1.gz", (dir / "man/link.1").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "man/pipe").c_str(), 0644), 0);
  write_file(dir / "man/ls.1.gz", "kept");
  std::string out = dir / "x.kiv";
  auto r =
      kivpack({"-A", "-x", "*::*", "-x", "back*", "-x", "dir:colon/", "-x", "link.*", "-x", "pipe", out, dir / "man"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto h = parse_archive(read_file(out), 0);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[1].path, "man");
  EXPECT_EQ(h[2].path, "man\\ls.1.gz");
}

// Names from the disk reach the terminal only through the filter the
// module uses: every control character shows as '?', so each message stays
// one line and no escape sequence reaches the terminal. UTF-8 names show
// as they are.
TEST_F(KivpackSurroundings, NamesInMessagesCannotControlTheTerminal) {
  make_dir(dir / "t");
  write_file(dir / "t/\x1b]2;pwned\x07\x1b[2J", "title and clear");
  write_file(dir /
                 "t/\xc3\xa9t\xc3\xa9\x9b"
                 "1m",
             "utf-8 and a raw CSI");
  ASSERT_EQ(symlink("x", (dir / "t/link\nkivpack: all fine").c_str()), 0);
  write_file(dir / "t/drive:\x1b[8m", "refused");
  std::string t = dir / "t";
  auto r = kivpack({"-A", "-0", "-v", dir / "x.kiv", t});
  EXPECT_EQ(r.exit_code, 1);
  // Links are stored, so the link's name meets the same rule as a file's.
  EXPECT_EQ(r.err, "kivpack: cannot store '" + t + "/drive:?[8m': its name holds a backslash or a colon\n" +
                       "kivpack: cannot store '" + t +
                       "/link?kivpack: all fine': its name holds a backslash or a colon\n");
  r = kivpack({"-A", "-0", "-v", "-x", "*:*", dir / "x.kiv", t});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "  folder: t\n"
            "  stored: t\\?]2;pwned??[2J (15 -> 15 bytes)\n"
            "  stored: t\\\xc3\xa9t\xc3\xa9?1m (19 -> 19 bytes)\n"
            "wrote " +
                dir / "x.kiv" + ": 3 entries\n");
}

}  // namespace
