// kivpack as a command: its options and exit codes, what it refuses, the
// archive it writes (read back byte by byte), reproducibility, and that a
// failed or interrupted run leaves nothing behind. The runs of the module on
// kivpack's output are in kivpack_e2e_test.cpp.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "kivpack_test_util.h"
#include "pack/archive_writer.h"

namespace {

using namespace kivtest;
using testsupport::Bytes;
using testsupport::list_tree;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// The tests run the packer with an argument list and judge it by its exit code, its error text and
// the files it leaves, often parsing the archive back from disk. Both hooks drop
// SOURCE_DATE_EPOCH, because a value taken over from the caller's environment or from the test
// that sets it would clamp the times the others compare. The inputs and outputs lie in a temporary
// folder, so that listing a folder shows exactly what a run left there.
class KivpackCli : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("SOURCE_DATE_EPOCH"); }
  void TearDown() override { unsetenv("SOURCE_DATE_EPOCH"); }

  // Packs with --archive-only and returns the headers, main header first.
  std::vector<Header> pack_archive(std::vector<std::string> args, const std::string& out) {
    // The switch goes in front of the caller's arguments. They must already name OUTPUT, and out
    // has to repeat it, since it serves here just to read the result back.
    args.insert(args.begin(), "--archive-only");
    auto r = kivpack(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // ASSERT macros need a void function, so a failed run gives back an empty vector instead.
    // Callers must therefore assert the size before they index a header.
    if (r.exit_code != 0) return {};
    return parse_archive(read_file(out), 0);
  }

  TempDir dir;
};

// Splits at each newline without adding an empty line for a closing one: "a\nb\n" and "a\nb" both
// give two lines, and "" gives none. A blank line in the middle still counts, so a count of 1
// really means a single line of output.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    // Text after the last newline is still a line. The end of the string stands in for the
    // newline, and start then moves past the size, which ends the loop.
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST_F(KivpackCli, HelpAndVersion) {
  for (const char* opt : {"--help", "-h"}) {
    auto r = kivpack({opt});
    EXPECT_EQ(r.exit_code, 0);
    // rfind with position 0 can match just at index 0, so comparing with 0 is a test for a prefix.
    // The rest of the help text may change freely.
    EXPECT_EQ(r.out.rfind("Usage: kivpack [options] OUTPUT PATH...\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  for (const char* opt : {"--version", "-V"}) {
    auto r = kivpack({opt});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "kivpack 2.41\n");
  }
}

TEST_F(KivpackCli, CommandLineErrorsExitWithTwoAndOneLine) {
  write_file(dir / "f", "x");
  write_file(dir / "pw", "secret\n");
  std::string out = dir / "out.sfx", in = dir / "f";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "no OUTPUT given"},
      {{out}, "no PATH to pack given"},
      {{"--bogus", out, in}, "unknown option '--bogus'"},
      {{"-Z", out, in}, "unknown option '-Z'"},
      {{out, in, "-j"}, "option '-j' needs a value"},
      {{"-j0", out, in}, "the thread count must be a number from 1 to 1024, not '0'"},
      {{"--threads=many", out, in}, "not 'many'"},
      {{"--help=me"}, "option '--help' takes no value"},
      {{out, in, "--comment"}, "option '--comment' needs a value"},
      {{"--comment", std::string(2047, 'c'), out, in},
       "the comment (with its final line break) is longer than 2047 characters"},
      {{"--entry-comment", "no-equals-sign", out, in}, "--entry-comment needs PATTERN=TEXT"},
      {{"--password", "--password-file", dir / "pw", out, in}, "--password and --password-file exclude each other"},
      {{"-A", "-m", in, out, in}, "--archive-only and --module exclude each other"},
      {{"--target", "linux-sparc", out, in}, "unknown target 'linux-sparc'"},
      {{"--target", "linux-aarch64", "-m", in, out, in}, "--target and --module exclude each other"},
      {{"-A", "--target=linux-x86_64", out, in}, "--target and --archive-only exclude each other"},
  };
  for (const auto& c : cases) {
    auto r = kivpack(c.args);
    std::string what = c.args.empty() ? "(no arguments)" : c.args[0];
    EXPECT_EQ(r.exit_code, 2) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("kivpack: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(testsupport::file_exists(out)) << what;
  }
  // The longest comment the module shows whole is accepted: 2,046
  // characters and the line break kivpack ends it with.
  auto r = kivpack({"-A", "--comment", std::string(2046, 'c'), out, in});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Each case puts one thing into an otherwise good tree that kivpack must
// refuse before it writes anything.
TEST_F(KivpackCli, RefusesBeforeWritingAnything) {
  struct Case {
    std::string name;
    void (*make)(const std::string& tree);
    std::string message;
  } cases[] = {
      {"backslash", [](const std::string& t) { write_file(t + "/a\\b.txt", "x"); },
       "its name holds a backslash or a colon"},
      {"colon", [](const std::string& t) { make_dir(t + "/c:"); }, "its name holds a backslash or a colon"},
      {"long path",
       [](const std::string& t) {
         std::string p = t;
         for (int i = 0; i < 5; ++i) {
           p += "/" + std::string(100, 'd');
           make_dir(p);
         }
         write_file(p + "/f123456", "x");  // tree\ + 5 x 101 + f123456: 512 characters
       },
       "its stored path is longer than 511 characters"},
      {"unreadable",
       [](const std::string& t) {
         write_file(t + "/secret", "x");
         chmod((t + "/secret").c_str(), 0);
       },
       "Permission denied"},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string tree = d / "tree";
    make_dir(tree);
    write_file(tree + "/good.txt", "fine");
    c.make(tree);
    if (c.name == "unreadable" && access((tree + "/secret").c_str(), R_OK) == 0) continue;  // running as root
    make_dir(d / "out");
    auto r = kivpack({d / "out/x.sfx", tree});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.rfind("kivpack: cannot ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_TRUE(list_tree(d / "out").empty()) << c.name;
  }
}

TEST_F(KivpackCli, ReportsEveryRefusalOfOneRun) {
  std::string tree = dir / "tree";
  make_dir(tree);
  write_file(tree + "/a:b", "x");
  write_file(tree + "/c\\d", "x");
  make_dir(dir / "one");
  make_dir(dir / "two");
  // Both files would be stored under the bare name "same", since a file given on the command line
  // loses its folder. That is a clash between arguments, not a fault of either file.
  write_file(dir / "one/same", "1");
  write_file(dir / "two/same", "2");
  auto r = kivpack({dir / "x.sfx", tree, dir / "one/same", dir / "two/same"});
  EXPECT_EQ(r.exit_code, 1);
  auto lines = lines_of(r.err);
  // One run has to report the three problems together, the two bad names in sorted order and then
  // the clash. The size is asserted first because the lines are indexed next.
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_NE(lines[0].find("a:b"), std::string::npos);
  EXPECT_NE(lines[1].find("c\\d"), std::string::npos);
  EXPECT_NE(lines[2].find("cannot store both"), std::string::npos);
  EXPECT_FALSE(testsupport::file_exists(dir / "x.sfx"));
}

// With several threads the names of a folder are walked at once: the run
// says and stores what a walk on one thread does, in the order of the names.
TEST_F(KivpackCli, WalkOnSeveralThreadsSaysAndStoresTheSame) {
  const std::string tree = dir / "tree";
  make_dir(tree);
  const std::vector<std::string> subs = {"a", "b", "c", "d", "e"};
  for (const std::string& sub : subs) {
    const std::string d = tree + "/" + sub;
    make_dir(d);
    make_dir(d + "/deeper");
    write_file(d + "/deeper/x", sub);
    ASSERT_EQ(symlink("/etc/passwd", (d + "/abs").c_str()), 0);
    ASSERT_EQ(mkfifo((d + "/pipe").c_str(), 0644), 0);
  }
  auto run = [&](const char* threads) {
    const std::string out = dir / threads;
    mkdir(out.c_str(), 0755);
    return kivpack({"-A", threads, out + "/x.kiv", tree});
  };
  auto one = run("-j1");
  auto many = run("-j6");
  ASSERT_EQ(one.exit_code, 0) << one.err;
  ASSERT_EQ(many.exit_code, 0) << many.err;
  EXPECT_EQ(many.err, one.err);
  EXPECT_TRUE(read_file(dir / "-j6/x.kiv") == read_file(dir / "-j1/x.kiv"));
  auto lines = lines_of(one.err);
  ASSERT_EQ(lines.size(), 2 * subs.size()) << one.err;
  for (size_t k = 0; k < subs.size(); ++k) {
    EXPECT_NE(lines[2 * k].find("/" + subs[k] + "/abs'"), std::string::npos) << lines[2 * k];
    EXPECT_NE(lines[2 * k + 1].find("/" + subs[k] + "/pipe'"), std::string::npos) << lines[2 * k + 1];
  }
  // Refusals deep in two of the names: both, between the warnings, in order.
  write_file(tree + "/c/deeper/x:y", "x");
  write_file(tree + "/e/p:q", "x");
  one = run("-j1");
  EXPECT_EQ(one.exit_code, 1);
  many = run("-j6");
  EXPECT_EQ(many.exit_code, 1);
  EXPECT_EQ(many.err, one.err);
  lines = lines_of(one.err);
  ASSERT_EQ(lines.size(), 2 * subs.size() + 2) << one.err;
  EXPECT_NE(lines[5].find("c/deeper/x:y"), std::string::npos) << one.err;
  EXPECT_NE(lines[10].find("e/p:q"), std::string::npos) << one.err;
}

TEST_F(KivpackCli, MissingInputAndOutputFolder) {
  auto r = kivpack({dir / "x.sfx", dir / "nothing-here"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kivpack: cannot read '" + (dir / "nothing-here") + "': No such file or directory\n");
  write_file(dir / "f", "x");
  // OUTPUT is an existing folder here, which must be refused with a message of its own.
  r = kivpack({dir.path(), dir / "f"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kivpack: cannot write '" + dir.path() + "': it is a folder\n");
}

// Names, order, types, sizes, times, attributes and comments of what is
// stored, read back from the archive itself.
TEST_F(KivpackCli, StoresTheTreeInSortedDosForm) {
  std::string tree = dir / "tree";
  make_dir(tree);
  make_dir(tree + "/a");
  make_dir(tree + "/a/empty");
  write_file(tree + "/a/z.txt", "line one\nline two\n");
  write_file(tree + "/a-b", Bytes{0, 1, 2, 3});
  write_file(tree + "/zero", "");
  write_file(tree + "/ro.bin", "read only");
  chmod((tree + "/ro.bin").c_str(), 0444);
  write_file(tree + "/skip.o", "object");
  make_dir(tree + "/build");
  write_file(tree + "/build/out", "built");
  write_file(dir / "single.dat", "alone");
  const time_t t0 = 1000000000;  // 2001-09-09, an even second
  for (const char* p : {"/a/z.txt", "/a-b", "/zero", "/ro.bin", "/a/empty", "/a"}) set_mtime(tree + p, t0 + 7);
  set_mtime(tree, t0);
  set_mtime(dir / "single.dat", t0 + 1001);

  std::string out = dir / "x.kiv";
  auto h = pack_archive(
      {"-0", "--text", "*.TXT", "--exclude", "*.o", "--exclude", "build/", "--comment", "archive note",
       "--entry-comment", "tree/a/*=first", "--entry-comment", "z.*=second", out, tree, dir / "single.dat"},
      out);
  ASSERT_EQ(h.size(), 9u);
  EXPECT_EQ(h[0].file_type, 2);
  EXPECT_EQ(h[0].path, "x.kiv");
  EXPECT_EQ(h[0].comment, "archive note\n");           // ended with a line break
  EXPECT_EQ(h[0].timestamp, packed_local(t0 + 1001));  // the newest entry

  struct Want {
    std::string path;
    int type;
    uint16_t base_offset, attributes;
    std::string comment;
  } want[] = {
      {"single.dat", 0, 0, 0, ""},           {"tree", 3, 0, 0x10, ""},
      {"tree\\a", 3, 5, 0x10, ""},           {"tree\\a\\empty", 3, 7, 0x10, "first"},
      {"tree\\a\\z.txt", 1, 7, 0, "second"}, {"tree\\a-b", 0, 5, 0, ""},
      {"tree\\ro.bin", 0, 5, 0x01, ""},      {"tree\\zero", 0, 5, 0, ""},
  };
  for (size_t i = 0; i < 8; ++i) {
    const Header& e = h[i + 1];
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(e.path, want[i].path);
    EXPECT_EQ(e.file_type, want[i].type);
    EXPECT_EQ(e.base_offset, want[i].base_offset);
    EXPECT_EQ(e.attributes, want[i].attributes);
    EXPECT_EQ(e.comment, want[i].comment);
    EXPECT_EQ(e.host_os, 0);
    EXPECT_EQ(e.flags, 0);
    EXPECT_EQ(e.method, 0);
    EXPECT_EQ(e.first_size, 30);
    if (e.file_type == 3) {
      EXPECT_EQ(e.compressed_size, 0u);
    }
    EXPECT_EQ(e.compressed_size, e.original_size);
    EXPECT_EQ(e.file_crc, pack::crc32_of(e.data.data(), e.data.size()));
  }
  EXPECT_EQ(std::string(h[5].data.begin(), h[5].data.end()), "line one\nline two\n");
  EXPECT_EQ(h[1].timestamp, packed_local(t0 + 1000));  // 1001 seconds, rounded down to 2
  EXPECT_EQ(h[2].timestamp, packed_local(t0));
  EXPECT_EQ(h[5].timestamp, packed_local(t0 + 6));

  // DIR/. stores what the folder holds, without the folder itself.
  h = pack_archive({"-0", out, tree + "/a/."}, out);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[1].path, "empty");
  EXPECT_EQ(h[2].path, "z.txt");
  EXPECT_EQ(h[2].file_type, 0);  // no --text this time
}

TEST_F(KivpackCli, CommentFromAFile) {
  write_file(dir / "f", "x");
  std::string text = "Line one\r\nLine two\tend\n";
  write_file(dir / "note", text);
  auto h = pack_archive({"--comment-file", dir / "note", dir / "x.kiv", dir / "f"}, dir / "x.kiv");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].comment, text);  // kept byte for byte

  write_file(dir / "long", std::string(2047, 'c'));
  auto r = kivpack({"--comment-file", dir / "long", dir / "y.sfx", dir / "f"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kivpack: the comment in '" + (dir / "long") +
                       "' (with its final line break) is longer than 2047 characters\n");
  r = kivpack({"--comment-file", dir / "missing", dir / "y.sfx", dir / "f"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kivpack: cannot read '" + (dir / "missing") + "': No such file or directory\n");
  EXPECT_FALSE(testsupport::file_exists(dir / "y.sfx"));
}

TEST_F(KivpackCli, ClampsTimesToWhatThePackedFormHolds) {
  write_file(dir / "old", "o");
  write_file(dir / "new", "n");
  set_mtime(dir / "old", 100000000);   // 1973
  set_mtime(dir / "new", 4500000000);  // 2112
  auto h = pack_archive({"-0", dir / "x.kiv", dir / "old", dir / "new"}, dir / "x.kiv");
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[1].path, "new");
  EXPECT_EQ(h[1].timestamp, (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u);
  EXPECT_EQ(h[2].timestamp, (1u << 21) | (1u << 16));  // 1980-01-01 00:00:00
}

// A link inside a folder is stored as a link: an entry whose data is the
// target, marked by its item; -L stores what it leads to instead.
TEST_F(KivpackCli, StoresLinksAndSkipsSpecialFiles) {
  std::string tree = dir / "tree";
  make_dir(tree);
  write_file(tree + "/real", "target bytes");
  ASSERT_EQ(symlink("real", (tree + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((tree + "/pipe").c_str(), 0644), 0);
  std::string out = dir / "x.kiv";
  auto r = kivpack({"-A", out, tree});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "kivpack: warning: skipping special file '" + tree + "/pipe'\n");
  auto h = parse_archive(read_file(out), 0);
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[2].path, "tree\\link");
  EXPECT_EQ(h[2].file_type, 0);
  EXPECT_EQ(h[2].attributes, 0);
  EXPECT_EQ(h[2].unix_flags, 0x01);
  EXPECT_EQ(h[2].link_target, "real");
  EXPECT_EQ(std::string(h[2].data.begin(), h[2].data.end()), "real");
  EXPECT_EQ(h[3].path, "tree\\real");
  EXPECT_EQ(h[3].unix_flags, 0);
  EXPECT_EQ(h[3].link_target, "");

  // -q silences no warning about data left out.
  r = kivpack({"-A", "-q", "-L", "-0", out, tree});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "kivpack: warning: skipping special file '" + tree + "/pipe'\n");
  h = parse_archive(read_file(out), 0);
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[2].path, "tree\\link");
  EXPECT_EQ(h[2].unix_flags, 0);
  EXPECT_EQ(std::string(h[2].data.begin(), h[2].data.end()), "target bytes");

  // A followed link back up the tree would never end.
  ASSERT_EQ(symlink("..", (tree + "/up").c_str()), 0);
  r = kivpack({"-A", "-q", "-L", dir / "y.kiv", tree});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("contains itself"), std::string::npos) << r.err;
  EXPECT_FALSE(testsupport::file_exists(dir / "y.kiv"));
}

// Modes and precise times go into every entry's item; a link whose target
// is absolute or leads out of the packed folder is left out with a warning
// naming it, unless it is to be kept.
TEST_F(KivpackCli, StoresModesTimesAndOnlySafeLinks) {
  std::string tree = dir / "tree";
  make_dir(tree);
  make_dir(tree + "/sub");
  write_file(tree + "/tool", "#!/bin/sh\n");
  chmod((tree + "/tool").c_str(), 04755);
  write_file(tree + "/sub/f", "f");
  struct timespec times[2] = {{1234567890, 987654321}, {1234567890, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, (tree + "/tool").c_str(), times, 0), 0);
  const char* const links[][2] = {{"sub/up", "../tool"},
                                  {"sub/abs", "/etc/passwd"},
                                  {"sub/out", "../../x"},
                                  {"sub/back", "d/../../tool"},
                                  {"sub/here", "."}};
  for (const auto& l : links) ASSERT_EQ(symlink(l[1], (tree + "/" + l[0]).c_str()), 0);
  std::string out = dir / "x.kiv";
  auto r = kivpack({"-A", "-0", out, tree});
  EXPECT_EQ(r.exit_code, 0);
  auto left_out = [&](const std::string& name, const std::string& target) {
    return "kivpack: warning: leaving out symbolic link '" + tree + "/" + name + "' -> '" + target +
           "': it is absolute or leads out of the packed folder (--keep-unsafe-links keeps it)\n";
  };
  EXPECT_EQ(r.err,
            left_out("sub/abs", "/etc/passwd") + left_out("sub/back", "d/../../tool") + left_out("sub/out", "../../x"));
  auto h = parse_archive(read_file(out), 0);
  std::vector<std::string> paths;
  for (size_t i = 1; i < h.size(); i++) paths.push_back(h[i].path);
  EXPECT_EQ(paths, (std::vector<std::string>{"tree", "tree\\sub", "tree\\sub\\f", "tree\\sub\\here", "tree\\sub\\up",
                                             "tree\\tool"}));
  ASSERT_EQ(h.size(), 7u);
  EXPECT_EQ(h[6].mode, 04755);
  EXPECT_EQ(h[6].seconds, 1234567890);
  EXPECT_EQ(h[6].nanos, 987654321u);
  EXPECT_EQ(h[2].mode, 0755 & ~kivtest::umask_now());
  EXPECT_EQ(h[5].link_target, "../tool");
  EXPECT_EQ(h[5].unix_flags, 0x01);

  // Kept on request; a tree named as DIR/. has no top folder to leave.
  r = kivpack({"-A", "-q", "--keep-unsafe-links", out, tree});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(parse_archive(read_file(out), 0).size(), 10u);
  r = kivpack({"-A", out, tree + "/sub/."});
  EXPECT_EQ(r.err, left_out("sub/./abs", "/etc/passwd") + left_out("sub/./back", "d/../../tool") +
                       left_out("sub/./out", "../../x") + left_out("sub/./up", "../tool"));
}

// The same inputs give the same bytes, whatever the thread count and the
// order in which the file system lists the names.
TEST_F(KivpackCli, ReproducibleOutput) {
  auto make_tree = [](const std::string& root, bool reverse) {
    make_dir(root);
    // big.txt spans several of the compressor's segments, which it shares
    // among threads.
    std::vector<std::string> names = {"b.txt", "a.bin", "c", "d.txt", "big.txt"};
    if (reverse) std::reverse(names.begin(), names.end());
    for (size_t i = 0; i < names.size(); ++i) {
      std::string p = root + "/" + names[i];
      if (names[i] == "c") {
        make_dir(p);
        write_file(p + "/inner", text_lines(500, 3));
      } else {
        std::string text = text_lines(names[i] == "big.txt" ? 80000 : 2000, 2);
        write_file(p, names[i] == "a.bin" ? random_bytes(5000, 1) : Bytes(text.begin(), text.end()));
      }
    }
    for (const char* n : {"/b.txt", "/a.bin", "/c/inner", "/c", "/d.txt", "/big.txt", ""})
      set_mtime(root + n, 1200000000);
  };
  make_dir(dir / "one");
  make_dir(dir / "two");
  make_tree(dir / "one/tree", false);
  make_tree(dir / "two/tree", true);
  write_file(dir / "pw", "pass word\n");
  std::vector<std::string> common = {"--password-file", dir / "pw", "--comment", "same"};
  auto run = [&](const std::string& out, const std::string& tree, const std::string& threads) {
    std::vector<std::string> args = common;
    args.insert(args.end(), {"-j", threads, out, tree});
    auto r = kivpack(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  };
  run(dir / "one/x.sfx", dir / "one/tree", "1");
  run(dir / "two/x.sfx", dir / "two/tree", "8");
  Bytes a = read_file(dir / "one/x.sfx"), b = read_file(dir / "two/x.sfx");
  EXPECT_TRUE(a == b) << a.size() << " vs " << b.size() << " bytes";
  run(dir / "one/x.sfx", dir / "one/tree", "3");
  EXPECT_TRUE(read_file(dir / "one/x.sfx") == a);
}

TEST_F(KivpackCli, SourceDateEpochClampsTimes) {
  write_file(dir / "old", "o");
  write_file(dir / "new", "n");
  set_mtime(dir / "old", 946684800);   // 2000-01-01
  set_mtime(dir / "new", 1700000001);  // 2023
  const time_t epoch = 1500000000;     // 2017, between the two
  setenv("SOURCE_DATE_EPOCH", std::to_string(epoch).c_str(), 1);
  auto h = pack_archive({"-0", dir / "x.kiv", dir / "old", dir / "new"}, dir / "x.kiv");
  ASSERT_EQ(h.size(), 3u);
  // The main header carries the newest entry's time, and it has to be taken after clamping.
  EXPECT_EQ(h[0].timestamp, packed_local(epoch));
  EXPECT_EQ(h[1].path, "new");
  EXPECT_EQ(h[1].timestamp, packed_local(epoch));
  EXPECT_EQ(h[2].timestamp, packed_local(946684800));
  // The precise times too: the later one becomes the epoch exactly.
  EXPECT_EQ(h[1].seconds, epoch);
  EXPECT_EQ(h[1].nanos, 0u);
  EXPECT_EQ(h[2].seconds, 946684800);

  // A time a fraction of a second past the epoch is later than it.
  struct timespec times[2] = {{epoch, 250000000}, {epoch, 250000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "new").c_str(), times, 0), 0);
  h = pack_archive({"-0", dir / "x.kiv", dir / "new"}, dir / "x.kiv");
  ASSERT_EQ(h.size(), 2u);
  // Compared in whole seconds this time would equal the epoch and keep its 250000000 nanoseconds.
  // The fraction must count in the comparison and be cleared by the clamp.
  EXPECT_EQ(h[1].seconds, epoch);
  EXPECT_EQ(h[1].nanos, 0u);

  setenv("SOURCE_DATE_EPOCH", "yesterday", 1);
  auto r = kivpack({"-A", dir / "y.kiv", dir / "old"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kivpack: SOURCE_DATE_EPOCH must be a number of seconds, not 'yesterday'\n");
  EXPECT_FALSE(testsupport::file_exists(dir / "y.kiv"));
}

TEST_F(KivpackCli, PasswordFileGarblesEveryFile) {
  make_dir(dir / "t");
  write_file(dir / "t/a", "attack at dawn");
  write_file(dir / "t/e", "");
  // The password ends before the CR, so k3y has three bytes. A CR kept by mistake would change the
  // cycle from the fourth byte on.
  write_file(dir / "pw", "k3y\r\nsecond line is ignored\n");
  auto h = pack_archive({"-0", "--password-file", dir / "pw", dir / "x.kiv", dir / "t"}, dir / "x.kiv");
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[1].flags, 0);  // the folder holds no data to garble
  // Header 3 is the empty file: it gets the flag although there is no byte to garble.
  for (int i : {2, 3}) {
    EXPECT_EQ(h[i].flags, 0x01) << h[i].path;
    // The modifier is the low byte of the CRC of the stored path, backslash included. It varies
    // with the path but involves no random number, which the reproducible output relies on.
    EXPECT_EQ(h[i].garble_modifier, static_cast<uint8_t>(pack::crc32_of(h[i].path.data(), h[i].path.size())));
  }
  // Stored data is the file XOR (modifier + password byte), the password in a cycle.
  std::string plain = "attack at dawn", key = "k3y";
  ASSERT_EQ(h[2].data.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    // The sum wraps at 256. With a modifier of 0xA0 and 'k', 0x6B, it is 0x10B and becomes 0x0B,
    // so 'a', 0x61, would be stored as 0x6A.
    uint8_t k = static_cast<uint8_t>(h[2].garble_modifier + static_cast<uint8_t>(key[i % 3]));
    EXPECT_EQ(h[2].data[i], static_cast<uint8_t>(plain[i] ^ k)) << i;
  }
  // The CRC covers the plain bytes, so it has to be taken before garbling.
  EXPECT_EQ(h[2].file_crc, pack::crc32_of(plain.data(), plain.size()));

  write_file(dir / "empty-pw", "\n");
  auto r = kivpack({"--password-file", dir / "empty-pw", dir / "y.sfx", dir / "t"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kivpack: the password in '" + (dir / "empty-pw") + "' is empty\n");
  // Opening /dev/tty fails when the process has no controlling terminal, and just then can the
  // refusal be tested. O_NOCTTY keeps the probe from acquiring one.
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
  if (tty >= 0) {
    close(tty);  // run from a terminal: kivpack would ask there
  } else {
    r = kivpack({"--password", dir / "y.sfx", dir / "t"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("no terminal to ask for the password"), std::string::npos) << r.err;
    EXPECT_FALSE(testsupport::file_exists(dir / "y.sfx"));
  }
}

// A module given with --module is cut to its own image, so that an archive
// appended to it earlier cannot stand between it and the new one.
TEST_F(KivpackCli, ModuleIsCutToItsImage) {
  Bytes elf = read_file(testsupport::module_path());
  Bytes with_tail = elf;
  for (int i = 0; i < 3000; ++i) with_tail.push_back(0x60);
  write_file(dir / "mod", with_tail);
  write_file(dir / "f", "data");
  auto r = kivpack({"-m", dir / "mod", dir / "x.sfx", dir / "f"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "kivpack: warning: '" + (dir / "mod") + "' carries 3000 bytes behind its image; they are left out\n");
  Bytes out = read_file(dir / "x.sfx");
  ASSERT_GT(out.size(), elf.size());
  EXPECT_TRUE(Bytes(out.begin(), out.begin() + static_cast<long>(elf.size())) == elf);
  auto h = parse_archive(out, elf.size());
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].path, "f");

  write_file(dir / "not-elf", "#!/bin/sh\n");
  r = kivpack({"-m", dir / "not-elf", dir / "y.sfx", dir / "f"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("is not an executable"), std::string::npos) << r.err;
}

// What a new user runs into, each a run of the real kivpack: a comment is
// ended with a line break; nothing to pack, a module that is no vuvodo
// module and a file that cannot be read whole or without waiting are
// refused with the reason and write nothing (an older OUTPUT stays); -q
// keeps warnings about data left out; a mistyped target is answered with
// the name meant.
TEST_F(KivpackCli, SaysWhatGoesWrong) {
  const std::string tree = dir / "tree", out = dir / "out.sfx";
  make_dir(tree);
  write_file(tree + "/a.txt", "a\n");
  make_dir(dir / "empty");
  ASSERT_EQ(symlink("/etc/passwd", (tree + "/abs").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  Bytes other = read_file(testsupport::module_path());
  other[18] = 40;  // e_machine: 32-bit ARM
  write_file(dir / "arm-module", other);
  write_file(dir / "pw-long", std::string(512, 'p') + "\n");
  write_file(dir / "pw-longest", std::string(511, 'p') + "\r\n");
  write_file(dir / "comment-long", std::string(2047, 'c'));
  const std::string left_out = "kivpack: warning: leaving out symbolic link '" + tree +
                               "/abs' -> '/etc/passwd': it is absolute or leads out of the packed folder "
                               "(--keep-unsafe-links keeps it)\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // standard error, whole
    bool written;
  } cases[] = {
      {"every input excluded",
       {"-x", "*", out, tree},
       1,
       "kivpack: nothing to pack: every PATH given is left out by --exclude or holds nothing; no OUTPUT written\n",
       false},
      {"an empty folder's contents",
       {out, dir / "empty/."},
       1,
       "kivpack: nothing to pack: every PATH given is left out by --exclude or holds nothing; no OUTPUT written\n",
       false},
      {"a program that is no module",
       {"-m", "/bin/true", out, tree + "/a.txt"},
       1,
       "kivpack: '/bin/true' is no vuvodo module: it is a program, but not the vuvodo module (it lacks its "
       "banner)\n",
       false},
      {"a module for no known target",
       {"-m", dir / "arm-module", out, tree + "/a.txt"},
       1,
       "kivpack: '" + (dir / "arm-module") +
           "' is no vuvodo module: it is a program for none of the targets linux-x86_64, linux-aarch64, "
           "windows-x86_64\n",
       false},
      {"-q keeps the warning about a link left out", {"-q", out, tree}, 0, left_out, true},
      {"and the warning about a special file",
       {"-q", out, tree + "/a.txt", dir / "fifo"},
       0,
       "kivpack: warning: skipping special file '" + (dir / "fifo") + "'\n",
       true},
      {"a target's short name",
       {"--target", "windows", out, tree},
       2,
       "kivpack: unknown target 'windows'; did you mean windows-x86_64? (kivpack --target list shows them) (see "
       "kivpack --help)\n",
       false},
      {"a misspelt target",
       {"--target", "linux-aarch46", out, tree},
       2,
       "kivpack: unknown target 'linux-aarch46'; did you mean linux-aarch64? (kivpack --target list shows them) "
       "(see kivpack --help)\n",
       false},
      {"the zero device as a comment",
       {"--comment-file", "/dev/zero", out, tree},
       1,
       "kivpack: cannot read '/dev/zero': it is neither a regular file nor a terminal\n",
       false},
      {"a pipe nobody writes to",
       {"--password-file", dir / "fifo", out, tree},
       1,
       "kivpack: cannot read '" + (dir / "fifo") + "': it is neither a regular file nor a terminal\n",
       false},
      {"a comment file too long with its line break",
       {"--comment-file", dir / "comment-long", out, tree},
       1,
       "kivpack: the comment in '" + (dir / "comment-long") +
           "' (with its final line break) is longer than 2047 characters\n",
       false},
      {"a password too long",
       {"--password-file", dir / "pw-long", out, tree},
       1,
       "kivpack: the password in '" + (dir / "pw-long") + "' is longer than 511 characters\n",
       false},
      {"the longest password", {"-q", "--password-file", dir / "pw-longest", out, tree + "/a.txt"}, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(out, "older output");
    auto r = kivpack(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
    const Bytes now = read_file(out);
    EXPECT_EQ(std::string(now.begin(), now.end()) != "older output", c.written);
  }

  // A comment without a final line break gets one, so the module's next
  // line starts on its own line.
  auto r = kivpack({"-q", "--comment", "Secret stuff", out, tree + "/a.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  testsupport::RunOptions o;
  o.args = {"-t", "-i"};
  o.no_stdin = true;
  auto t = testsupport::run_sfx(out, o);
  EXPECT_EQ(t.exit_code, 0) << t.out;
  EXPECT_NE(t.out.find("\nSecret stuff\nTesting a.txt\n"), std::string::npos) << t.out;
}

// The same inputs give the same bytes under the same file name, whatever
// folder OUTPUT is written in; the name itself is stored in the archive.
TEST_F(KivpackCli, OutputDependsOnItsNameAlone) {
  write_file(dir / "f", "data");
  make_dir(dir / "one");
  make_dir(dir / "two");
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  for (const char* path : {"one/x.sfx", "two/x.sfx", "two/y.sfx"}) {
    auto r = kivpack({"-q", dir / path, dir / "f"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  EXPECT_TRUE(read_file(dir / "one/x.sfx") == read_file(dir / "two/x.sfx"));
  EXPECT_FALSE(read_file(dir / "two/x.sfx") == read_file(dir / "two/y.sfx"));
}

TEST_F(KivpackCli, OutputModes) {
  write_file(dir / "f", "data");
  // The child inherits the mask, so the expected modes do not depend on the user's setting: 0777
  // without 022 is 0755 and 0666 without 022 is 0644. It is put back before the first ASSERT,
  // which could leave the test early.
  mode_t mask = umask(022);
  auto r = kivpack({dir / "x.sfx", dir / "f"});
  EXPECT_EQ(r.exit_code, 0);
  r = kivpack({"-A", dir / "x.kiv", dir / "f"});
  EXPECT_EQ(r.exit_code, 0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat((dir / "x.sfx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((dir / "x.kiv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The full listing also shows that successful runs leave no temporary file beside their outputs.
  EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{"f", "x.kiv", "x.sfx"}));
}

TEST_F(KivpackCli, FailedWriteLeavesNothing) {
  make_dir(dir / "in");
  // Random bytes stored with -0 cannot shrink, so the output is sure to grow past the 200000 bytes
  // passed below.
  write_file(dir / "in/r", random_bytes(1 << 20, 7));
  make_dir(dir / "out");
  auto r = kivpack({"-0", dir / "out/x.sfx", dir / "in"}, "", 200000);
  EXPECT_EQ(r.exit_code, 1);
  // The packer has to notice the failed write and report it itself. Being ended by a signal would
  // skip both the message and the clean-up.
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.err.rfind("kivpack: cannot write '" + (dir / "out/x.sfx") + "': ", 0), 0u) << r.err;
  EXPECT_TRUE(list_tree(dir / "out").empty());
}

// A break while writing removes the temporary file and leaves an older
// output as it was.
TEST_F(KivpackCli, InterruptedRunLeavesNothingBehind) {
  make_dir(dir / "in");
  write_file(dir / "in/0-first", "first");
  // 0-first sorts ahead of these names, so when it appears in the output 64 MiB of random data
  // still lie ahead. That leaves time for the signal to arrive in the middle of writing.
  for (int i = 1; i <= 8; ++i) write_file(dir / ("in/" + std::to_string(i)), random_bytes(8 << 20, i));
  make_dir(dir / "out");
  write_file(dir / "out/x.sfx", "older output");
  for (int sig : {SIGINT, SIGTERM}) {
    testsupport::RunOptions o;
    o.args = {"-v", "-j1", "-1", dir / "out/x.sfx", dir / "in"};
    o.no_stdin = true;
    o.signal_number = sig;
    o.signal_after = "0-first";
    auto r = testsupport::run_program(kivpack_path(), o);
    // The process must end by the signal itself and not with an exit code of its own, so that a
    // calling shell can tell that it was interrupted.
    EXPECT_EQ(r.term_signal, sig) << r.out << r.err;
    EXPECT_EQ(list_tree(dir / "out"), std::vector<std::string>{"x.sfx"});
    Bytes older = read_file(dir / "out/x.sfx");
    EXPECT_EQ(std::string(older.begin(), older.end()), "older output");
  }
}

}  // namespace

namespace {

// Names are stored as their bytes; those that are UTF-8 beyond ASCII are
// marked so, for readers whose names are not bytes. ASCII names stay
// unmarked (the archive is as it always was), and bytes that are not UTF-8
// (a Latin-1 name, an overlong form, a surrogate) are never marked.
TEST_F(KivpackCli, MarksNamesThatAreUtf8BeyondAscii) {
  struct Case {
    std::string name;
    std::string comment;
    uint8_t flags;
  };
  const std::vector<Case> cases = {
      {"plain.txt", "", 0},
      {"Gr\303\274\303\237e.txt", "", kiv::kUnixFlagUtf8},
      {"\xe6\x97\xa5\xe6\x9c\xac.txt", "", kiv::kUnixFlagUtf8},
      {"\xf0\x9f\x8e\x84.txt", "", kiv::kUnixFlagUtf8},              // beyond the BMP
      {"ascii-named.txt", "\xc3\xa9t\xc3\xa9", kiv::kUnixFlagUtf8},  // a UTF-8 comment
      {"latin\xfc.txt", "", 0},
      {"over\xc0\xaf.txt", "", 0},
      {"surrogate\xed\xa0\x80.txt", "", 0},
      {"beyond\xf4\x90\x80\x80.txt", "", 0},
      {"cut\xe6\x97.txt", "", 0},
      {"utf8-but-latin-comment.txt", "\xfc", 0},
  };
  std::string tree = dir / "t";
  make_dir(tree);
  std::vector<std::string> args = {"-0"};
  for (const Case& c : cases) {
    write_file(tree + "/" + c.name, "x");
    if (!c.comment.empty()) args.push_back("--entry-comment=" + c.name + "=" + c.comment);
  }
  std::string out = dir / "x.kiv";
  args.push_back(out);
  args.push_back(tree + "/.");
  auto h = pack_archive(args, out);
  ASSERT_EQ(h.size(), cases.size() + 1);
  for (const Case& c : cases) {
    auto it = std::find_if(h.begin() + 1, h.end(), [&](const Header& e) { return e.path == c.name; });
    ASSERT_NE(it, h.end()) << c.name;
    EXPECT_EQ(it->comment, c.comment) << c.name;
    EXPECT_EQ(it->unix_flags, c.flags) << c.name;
  }
}

}  // namespace

namespace {

// Run with its standard output (or error) closed, kivpack gives that
// number to no file of its own: the output, opened as descriptor 1, got the
// -v listing in its bytes, and the run still ended with 0.
TEST_F(KivpackCli, ClosedStandardStreamsTakeNoFile) {
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  make_dir(dir / "t");
  write_file(dir / "t/a.txt", "a\n");
  const std::string out = dir / "out.sfx";
  auto r = kivpack({"-v", out, dir / "t"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Bytes expected = read_file(out);
  for (int closed : {1, 2}) {
    SCOPED_TRACE(closed);
    ASSERT_EQ(unlink(out.c_str()), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(closed);
      const std::string exe = kivpack_path(), tree = dir / "t";
      execl(exe.c_str(), exe.c_str(), "-v", out.c_str(), tree.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(read_file(out) == expected);
  }
}

}  // namespace
