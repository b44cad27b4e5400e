// Installers from the packing side to the receiving side: kivpack's
// options and what it refuses, the file it makes run by the real module,
// and unkiv's summary of what a file is and would do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/install_item.h"
#include "e2e/extract_fixture.h"
#include "kivpack/kivpack_test_util.h"
#include "support/sfx.h"

namespace {

using kivtest::kivpack;
using testsupport::Bytes;
using testsupport::read_file;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::write_file;

// Runs kivpack and unkiv as separate programs and checks their exit codes, their output and the
// files they leave. Each test that packs builds its own Tree and packs from its root, so inputs
// and stored paths are relative. It then starts the result, or hands it to unkiv, from the
// initially empty run folder, where a listing shows whatever was extracted or run. Steps within a
// test build on each other: later ones reuse the installer and the folder contents left by earlier
// ones.
RunResult unkiv(std::vector<std::string> args, const std::string& cwd) {
  RunOptions o;
  o.args = std::move(args);
  o.cwd = cwd;
  o.no_stdin = true;
  return testsupport::run_program(testsupport::unkiv_path(), o);
}

// Holds one file for each answer --run can give: a script, something that looks like a program,
// and plain text. The member dir is constructed before the constructor body runs, so the body can
// already use it.
struct Tree {
  Tree() {
    mkdir((dir / "pkg").c_str(), 0755);
    // printf repeats its format for each argument, so the brackets show where arguments begin and
    // end, and an empty one still shows as [].
    write_file(dir / "pkg/setup.sh", "#!/bin/sh\nprintf '[%s]' \"$@\" > \"$VUVODO_START_DIR/ran.txt\"\n");
    chmod((dir / "pkg/setup.sh").c_str(), 0644);  // a script without execute bits
    // The literal is split because E is a hex digit: unsplit, the escape would read on as \x7fE.
    write_file(dir / "pkg/tool",
               "\x7f"
               "ELF not really");
    chmod((dir / "pkg/tool").c_str(), 0755);
    write_file(dir / "pkg/readme.txt", "text\n");
    write_file(dir / "LICENSE", "Terms: be kind.\n");
    // Kept apart from the inputs, so that a listing of it holds only what a run wrote.
    mkdir((dir / "run").c_str(), 0755);
  }
  TempDir dir;
};

TEST(KivpackInstaller, RefusesWhatCouldNotRun) {
  Tree t;
  // The length is given because the zero byte would otherwise end the string after "bin".
  write_file(t.dir / "bad-licence", std::string("bin\0ary", 7));
  // In UTF-8, 0xe9 opens a three-byte sequence, and a newline cannot continue one, so the text is
  // invalid.
  write_file(t.dir / "latin1-licence", "caf\xe9\n");
  struct Case {
    std::vector<std::string> args;
    // In this table 2 goes with options wrong in themselves, 1 with ones that fail against the
    // packed files, the licence file or the target.
    int code;
    std::string message;
  } cases[] = {
      {{"--run", "pkg/missing.sh"}, 1, "--run 'pkg\\missing.sh': no file of that stored path is packed"},
      {{"--run", "pkg"}, 1, "--run 'pkg': it is a folder, not a file"},
      {{"--run", "pkg/readme.txt"}, 1, "--run 'pkg\\readme.txt': it is neither executable nor a script"},
      {{"--run", "../pkg/setup.sh"}, 2, "--run needs the stored path of a packed file"},
      {{"--run", "/pkg/setup.sh"}, 2, "--run needs the stored path of a packed file"},
      {{"--run-arg", "x"}, 2, "give --run PATH as well"},
      {{"--run", "pkg/setup.sh", "--run-dir", "../up"}, 2, "--run-dir takes temp, current or a folder name"},
      {{"--run", "pkg/setup.sh", "--license", "bad-licence"}, 1, "is not text (UTF-8 or ASCII, no zero bytes)"},
      {{"--run", "pkg/setup.sh", "--license", "latin1-licence"}, 1, "is not text (UTF-8 or ASCII, no zero bytes)"},
      {{"--run", "pkg/setup.sh", "--license", "pkg"}, 1, "it is not a regular file"},
      {{"--run", "pkg/setup.sh", "--target", "windows-x86_64"}, 1, "Windows runs only an .exe, .bat or .cmd file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"out.run", "pkg"});
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto r = kivpack(args, t.dir.path());
    // A kivpack without the Windows module stops for that reason first, so the case proves nothing
    // there and is skipped.
    if (c.args.back() == "windows-x86_64" && r.err.find("carries no module") != std::string::npos) continue;
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The cases share one Tree, so an output left by any of them would also fail the ones after
    // it.
    EXPECT_FALSE(testsupport::file_exists(t.dir / "out.run"));
  }
}

TEST(KivpackInstaller, MadeRunAndSummarised) {
  Tree t;
  auto k = kivpack({"-v", "-0", "--run", "pkg/setup.sh", "--run-arg", "a b", "--run-arg", "", "--license", "LICENSE",
                    "--comment", "Tool 1.0\n", "out.run", "pkg"},
                   t.dir.path());
  ASSERT_EQ(k.exit_code, 0) << k.err;
  // The licence "Terms: be kind.\n" is 15 characters and a newline, hence 16 bytes.
  EXPECT_NE(k.out.find("installer: runs pkg/setup.sh 'a b' '' in a new temporary folder, after a licence of 16 "
                       "bytes is accepted\n"),
            std::string::npos)
      << k.out;

  // The script lost its execute bits on disk; it is stored executable.
  auto r = testsupport::run_program(t.dir / "out.run", [&] {
    RunOptions o;
    // What follows -- is added after the packed arguments: "a b", "" and then c, which the script
    // writes as [a b][][c].
    o.args = {"-y", "-i", "--", "c"};
    o.cwd = t.dir / "run";
    o.no_stdin = true;
    return o;
  }());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(extract_e2e::text_of(t.dir / "run/ran.txt"), "[a b][][c]");
  // The package itself must not appear here, as it was unpacked into a temporary folder.
  EXPECT_TRUE(testsupport::list_tree(t.dir / "run") == std::vector<std::string>{"ran.txt"});

  // unkiv FILE: what it is and would do, and nothing written.
  auto u = unkiv({t.dir / "out.run"}, t.dir / "run");
  EXPECT_EQ(u.exit_code, 0) << u.err;
  const size_t date_at = u.out.find("Archive date      : ");
  // Must stop the test: substr below would throw if the label were missing.
  ASSERT_NE(date_at, std::string::npos) << u.out;
  // The 5 is readme.txt, "text\n". With -0 nothing is compressed, so the stored total equals this
  // one.
  const size_t size = read_file(t.dir / "pkg/setup.sh").size() + read_file(t.dir / "pkg/tool").size() + 5;
  // The date varies, so its line is copied from the output itself: 20 characters of label and 20
  // for the value with its newline. The comparison therefore fixes the length of that line but not
  // the date.
  EXPECT_EQ(u.out, "File              : " + extract_e2e::real_path(t.dir / "out.run") +
                       "\nMade for          : " VUVODO_HOST_TARGET " (self-extracting)\n" + u.out.substr(date_at, 40) +
                       "Comment           :\nTool 1.0\n"
                       "Entries           : 3 files, 1 folders, 0 links\n"
                       "Sizes             : " +
                       std::to_string(size) + " bytes, stored in " + std::to_string(size) +
                       "\n"
                       "Installer         : runs pkg\\setup.sh 'a b' '' (and what follows -- when FILE is run)\n"
                       "Run folder        : a new private temporary folder, removed afterwards\n"
                       "Licence           : to be accepted before anything is extracted:\n"
                       "Terms: be kind.\n"
                       "Nothing was written: unkiv FILE -x extracts, -l lists, -t tests.\n");
  EXPECT_TRUE(testsupport::list_tree(t.dir / "run") == std::vector<std::string>{"ran.txt"});
  // unkiv FILE -x extracts, and runs nothing.
  unlink((t.dir / "run/ran.txt").c_str());
  auto x = unkiv({t.dir / "out.run", "-x", "-y", "-i"}, t.dir / "run");
  EXPECT_EQ(x.exit_code, 0) << x.out;
  // ran.txt was removed just before, so its absence shows that the script did not run.
  EXPECT_TRUE(testsupport::list_tree(t.dir / "run") ==
              std::vector<std::string>({"pkg/", "pkg/readme.txt", "pkg/setup.sh", "pkg/tool"}));
}

TEST(KivpackInstaller, SummaryOfAPlainFileAndOfADamagedItem) {
  Tree t;
  ASSERT_EQ(kivpack({"plain.run", "pkg/readme.txt"}, t.dir.path()).exit_code, 0);
  auto u = unkiv({t.dir / "plain.run", "-y"}, t.dir / "run");
  EXPECT_EQ(u.exit_code, 0);
  EXPECT_NE(u.out.find("Entries           : 1 files, 0 folders, 0 links\nSizes             : 5 bytes, stored in 5\n"
                       "Installer         : no; run without a command it asks, then extracts\n"
                       "Nothing was written: unkiv FILE -x extracts, -l lists, -t tests.\n"),
            std::string::npos)
      << u.out;
  EXPECT_TRUE(testsupport::list_tree(t.dir / "run").empty());

  // The ELF signature and the execute bit are enough for --run to accept this file; nothing in the
  // test starts it.
  ASSERT_EQ(kivpack({"--run", "pkg/tool", "inst.run", "pkg"}, t.dir.path()).exit_code, 0);
  Bytes b = read_file(t.dir / "inst.run");
  const std::string tag(reinterpret_cast<const char*>(kiv::kInstallTag), 4);
  // The last one: the module itself knows the tag too.
  auto at = std::find_end(b.begin(), b.end(), tag.begin(), tag.end());
  ASSERT_NE(at, b.end());
  // Offset 6 is the third byte after the four-byte tag. Flipping one bit changes the byte whatever
  // its value, and the file keeps its length.
  at[6] ^= 0x20;  // a byte of the item's content: its CRC fails
  write_file(t.dir / "inst.run", b);
  u = unkiv({t.dir / "inst.run"}, t.dir / "run");
  // The summary is still printed for a damaged item, but the exit code reports the failure.
  EXPECT_EQ(u.exit_code, 1);
  EXPECT_NE(u.out.find("Installer         : damaged item: nothing would be extracted or run\n"), std::string::npos)
      << u.out;
  auto l = unkiv({t.dir / "inst.run", "-l"}, t.dir / "run");
  EXPECT_EQ(l.exit_code, 1);
  EXPECT_NE(l.out.find("Damaged installer item\n"), std::string::npos) << l.out;
}

TEST(KivpackInstaller, HelpShowsTheOptions) {
  auto h = kivpack({"--help"});
  // Each option is looked for together with its operand's name, so renaming an operand in the help
  // fails too.
  for (const char* option : {"--run PATH", "--run-arg ARG", "--run-dir WHERE", "--license FILE"}) {
    EXPECT_NE(h.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
