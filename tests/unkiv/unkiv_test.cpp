// unkiv as a user meets it: what it refuses, the files it reads that the
// module cannot run (a bare archive, a module for another machine, a file
// without execute permission), --paths for scripts, and its own command
// line. That it does what the module does with every command line is shown
// by the end-to-end cases, which ctest runs through unkiv as well.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/extract_fixture.h"
#include "kivpack/kivpack_test_util.h"
#include "support/sfx.h"
#include "support/targets.h"

namespace {

using testsupport::Bytes;
using testsupport::RunResult;

// Runs unkiv with args. The 20 seconds turn a run that waits for something into a reported
// timeout, which the refusal test checks for.
RunResult unkiv(std::vector<std::string> args, const std::string& cwd = "") {
  testsupport::RunOptions o;
  o.args = std::move(args);
  o.cwd = cwd;
  o.no_stdin = true;
  o.timeout_seconds = 20;
  return testsupport::run_program(testsupport::unkiv_path(), o);
}

// Runs the self-extracting file exe itself under the same limits as unkiv above, so that the two
// results can be compared directly.
RunResult run_module(const std::string& exe, std::vector<std::string> args, const std::string& cwd) {
  testsupport::RunOptions o;
  o.args = std::move(args);
  o.cwd = cwd;
  o.no_stdin = true;
  o.timeout_seconds = 20;
  return testsupport::run_program(exe, o);
}

// A path without a slash comes back whole: rfind gives npos, and npos + 1 wraps to 0.
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// What the module prints before it looks for the archive, naming path.
std::string frame(const std::string& path) {
  return testsupport::banner(base_name(path)) + "Processing archive: " + extract_e2e::real_path(path) + "\n";
}

// The output of a run with the file's name and path put in neutral form.
std::string unnamed(std::string out, const std::string& path) {
  // The full path has to go first, since it ends in the base name. The other way round,
  // /tmp/d/data.kiv would become /tmp/d/FILE and keep its directory, which differs between the two
  // files compared.
  for (const std::string& name : {extract_e2e::real_path(path), base_name(path)}) {
    // The search restarts from the beginning after each replacement, so it ends only when name
    // does not itself occur in "FILE".
    for (size_t at; (at = out.find(name)) != std::string::npos;) out.replace(at, name.size(), "FILE");
  }
  return out;
}

// TOP.BIN comes last and is stored with 3000 bytes, so that a cut 1500 bytes before the end of the
// file lands inside its data.
Bytes small_archive() {
  extract_e2e::ArchiveBuilder a;
  a.directory("DOCS").stored("DOCS\\README.TXT", "read me\n").stored("TOP.BIN", std::string(3000, 'x'));
  return a.finish();
}

TEST(Unkiv, RefusesWhatHoldsNoArchiveWithoutWaiting) {
  testsupport::TempDir dir;
  const Bytes sfx = testsupport::read_file(testsupport::make_sfx(dir / "whole.run", small_archive()));
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const std::string text = kivtest::text_lines(2000, 7);
  // The cut-in-image case takes the first 10000 bytes of the whole file, so the module image has
  // to be longer than that for the case to test what its name says.
  const Case files[] = {
      {"empty", {}},
      {"notes.txt", Bytes(text.begin(), text.end())},
      {"module-alone", testsupport::module_bytes()},
      {"cut-in-image.run", Bytes(sfx.begin(), sfx.begin() + 10000)},
      {"cut-after-image.run", testsupport::module_bytes()},  // the image and one byte behind it
  };
  std::vector<std::string> paths;
  for (const Case& c : files) {
    Bytes b = c.bytes;
    // The table holds the bare module for this case too; the extra byte is added here, on the
    // copy.
    if (std::string(c.name) == "cut-after-image.run") b.push_back(0x60);
    testsupport::write_file(dir / c.name, b);
    paths.push_back(dir / c.name);
  }
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
  paths.push_back(dir / "folder");
  // Nothing writes to this pipe, so a plain blocking open for reading would wait for a writer
  // until the timeout. That is what the timed_out check below catches.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
  paths.push_back(dir / "pipe");
  paths.push_back("/dev/null");

  // Taken after all the inputs are made and compared after the last run. The runs use this
  // directory as their working folder, so whatever -x extracted by a relative path would show up
  // as a difference.
  const std::vector<std::string> before = testsupport::list_tree(dir.path());
  for (const std::string& path : paths) {
    for (const char* command : {"-l", "-t", "-x"}) {
      RunResult r = unkiv({path, command, "-y"}, dir.path());
      EXPECT_FALSE(r.timed_out) << path;
      EXPECT_EQ(r.exit_code, 1) << path << " " << command;
      EXPECT_EQ(r.out, frame(path) + "\nBad archive header\n") << path << " " << command;
      EXPECT_EQ(r.err, "") << path;
    }
  }
  EXPECT_EQ(testsupport::list_tree(dir.path()), before) << "a refused file made something";
}

TEST(Unkiv, AFileCutInsideItsArchiveEndsAsTheModuleDoes) {
  testsupport::TempDir dir;
  const Bytes whole = testsupport::read_file(testsupport::make_sfx(dir / "whole.run", small_archive()));
  // module_size + 10 keeps the module and ten bytes of what follows it. The other two cuts count
  // back from the end, so they depend on the order and sizes in small_archive.
  const size_t module_size = testsupport::module_bytes().size();
  // Inside the main header, inside an entry's data, and just before the end
  // marker.
  for (size_t keep : {module_size + 10, whole.size() - 1500, whole.size() - 2}) {
    const std::string path = dir / "cut.run";
    testsupport::write_file(path, Bytes(whole.begin(), whole.begin() + static_cast<long>(keep)));
    // run_module executes this file, so it needs execute permission; unkiv is merely given its
    // path.
    chmod(path.c_str(), 0755);
    for (const char* command : {"-l", "-t"}) {
      // Both programs get the same path, so their outputs must match as they are, without
      // unnamed().
      RunResult m = run_module(path, {command}, dir.path());
      RunResult u = unkiv({path, command}, dir.path());
      EXPECT_EQ(u.out, m.out) << keep << " " << command;
      EXPECT_EQ(u.exit_code, m.exit_code) << keep;
      // Agreement alone is not enough: without this and the next check, two runs that both missed
      // the damage would pass.
      EXPECT_EQ(u.exit_code, 1) << keep;
      EXPECT_NE(u.out.find("Damaged file?"), std::string::npos) << u.out;
    }
  }
}

TEST(Unkiv, ReadsABareArchiveAsTheModuleReadsItsOwn) {
  extract_e2e::SfxRun s(small_archive());
  const std::string bare = s.root() + "/data.kiv";
  testsupport::write_file(bare, small_archive());
  const std::string sfx = s.root() + "/bin/setup";
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"-l"}, {"-v"}, {"-t"}, {"-x", "-y", "out/"}}) {
    RunResult m = run_module(sfx, args, s.work());
    // The module's tree is recorded and out/ is then removed, so that unkiv has to create the
    // files again. Files left over from the module would let the comparison below pass even if
    // unkiv extracted nothing.
    const std::vector<std::string> module_tree = s.files();
    std::string rm = "rm -rf " + s.work() + "/out";
    ASSERT_EQ(system(rm.c_str()), 0);
    // With the archive in front, the command moves to args[1], which the messages below print:
    // {"-l"} becomes {bare, "-l"}.
    args.insert(args.begin(), bare);
    RunResult u = unkiv(args, s.work());
    EXPECT_EQ(u.exit_code, 0) << u.out;
    EXPECT_EQ(m.exit_code, 0) << m.out;
    EXPECT_EQ(unnamed(u.out, bare), unnamed(m.out, sfx)) << args[1];
    EXPECT_EQ(s.files(), module_tree) << args[1];
  }
  // The last round was -x, and the module's out/ was removed before unkiv ran, so this text was
  // written by unkiv.
  EXPECT_EQ(extract_e2e::text_of(s.at("out/DOCS/README.TXT")), "read me\n");
}

TEST(Unkiv, ReadsAFileItCouldNotRun) {
  testsupport::TempDir dir;
  kivtest::make_dir(dir / "in");
  testsupport::write_file(dir / "in/a.txt", kivtest::text_lines(50, 3));
  testsupport::write_file(dir / "in/b.bin", kivtest::random_bytes(5000, 4));
  // The folder's time is set after both files exist, because creating a file in a directory
  // changes the directory's own mtime.
  kivtest::set_mtime(dir / "in", 1234567890);
  kivtest::set_mtime(dir / "in/a.txt", 1234567890);
  kivtest::set_mtime(dir / "in/b.bin", 1234567890);

  // Without execute permission.
  kivtest::make_dir(dir / "host");
  ASSERT_EQ(kivtest::kivpack({"-q", dir / "host/setup.run", dir / "in"}).exit_code, 0);
  // The listing is taken while the file can still be executed. It is the reference for unkiv
  // below, both for this file and for the other targets.
  RunResult host = run_module(dir / "host/setup.run", {"-l"}, dir.path());
  ASSERT_EQ(host.exit_code, 0) << host.out;
  ASSERT_EQ(chmod((dir / "host/setup.run").c_str(), 0644), 0);
  RunResult u = unkiv({dir / "host/setup.run", "-l"}, dir.path());
  EXPECT_EQ(u.exit_code, 0);
  EXPECT_EQ(u.out, host.out);
  RunResult t = unkiv({dir / "host/setup.run", "-t"}, dir.path());
  EXPECT_EQ(t.exit_code, 0) << t.out;

  // A module for another machine or system: its image end comes from its
  // own headers (ELF or PE), and no emulator is needed.
  for (const testsupport::Target& target : testsupport::built_targets()) {
    // The first target is the host's own, already covered above. In a build without cross modules
    // the loop therefore checks nothing.
    if (target.name == testsupport::built_targets().front().name) continue;
    kivtest::make_dir(dir / target.name);
    // The file is called setup.run for each target and only its folder differs. target.missing is
    // not consulted, as the file is read and not run.
    const std::string path = dir / (target.name + "/setup.run");
    ASSERT_EQ(kivtest::kivpack({"-q", "--target", target.name, path, dir / "in"}).exit_code, 0);
    RunResult r = unkiv({path, "-l"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << target.name;
    EXPECT_EQ(unnamed(r.out, path), unnamed(host.out, dir / "host/setup.run")) << target.name;
  }
}

TEST(Unkiv, PathsGivesTheStoredPathsAloneFiltered) {
  testsupport::TempDir dir;
  extract_e2e::ArchiveBuilder a;
  a.directory("DOCS")
      .stored("DOCS\\READ\x1b[2JME.TXT", "x")
      .stored("TOP.BIN", "y")
      .stored("\xc3\xa9t\xc3\xa9.txt", "z");
  const std::string sfx = testsupport::make_sfx(dir / "setup.run", a.finish());
  RunResult r = unkiv({"--paths", sfx});
  EXPECT_EQ(r.exit_code, 0);
  // Just the escape byte becomes '?'; the "[2J" behind it stays as plain text, and the UTF-8 bytes
  // of the last name pass through unchanged.
  EXPECT_EQ(r.out, "DOCS\nDOCS\\READ?[2JME.TXT\nTOP.BIN\n\xc3\xa9t\xc3\xa9.txt\n");
  EXPECT_EQ(r.err, "");

  // What is no archive leaves standard output empty for the script.
  testsupport::write_file(dir / "notes.txt", std::string("just text\n"));
  for (const std::string& path : {dir / "notes.txt", dir / "missing"}) {
    RunResult bad = unkiv({"--paths", path});
    EXPECT_EQ(bad.exit_code, 1) << path;
    EXPECT_EQ(bad.out, "") << path;
    // The reason has to appear on standard error, since standard output stays empty and the exit
    // code alone does not tell the two cases apart.
    EXPECT_NE(bad.err, "") << path;
  }
}

TEST(Unkiv, OwnCommandLine) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case wrong[] = {
      {{}, "unkiv: no FILE given"},
      {{"-l", "setup.run"}, "unkiv: unknown option '-l': FILE comes first, as in: unkiv FILE -l"},
      {{"--list", "setup.run"}, "unkiv: unknown option '--list'"},
      {{"--paths"}, "unkiv: --paths takes one FILE and nothing else"},
      {{"--paths", "a.run", "b.run"}, "unkiv: --paths takes one FILE and nothing else"},
      {{"--"}, "unkiv: no FILE given after --"},
      {{"-\x1b[2J", "x"}, "unkiv: unknown option '-?[2J': FILE comes first, as in: unkiv FILE -?[2J"},
  };
  for (const Case& c : wrong) {
    RunResult r = unkiv(c.args);
    // A wrong command line ends with 2, while a file that cannot be read or is refused ends with
    // 1, so a script can tell them apart.
    EXPECT_EQ(r.exit_code, 2) << c.says;
    EXPECT_EQ(r.out, "") << c.says;
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with says; the rest of it is left open.
    EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("(see unkiv --help)\n"), std::string::npos) << r.err;
  }
  for (const char* help : {"--help", "-h"}) {
    RunResult r = unkiv({help});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("Usage: unkiv FILE [-command]", 0), 0u) << r.out;
  }
  for (const char* version : {"--version", "-V"}) {
    RunResult r = unkiv({version});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "unkiv 2.41\n");
  }

  // "--" names a file that begins with '-'; a file that does not open is the
  // module's "Can't open", after its banner.
  testsupport::TempDir dir;
  testsupport::make_sfx(dir / "-setup.run", small_archive());
  // The name is relative, so it reaches unkiv with its leading '-'. The -l after it must still be
  // taken as a command.
  RunResult r = unkiv({"--", "-setup.run", "-l"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("TOP.BIN"), std::string::npos) << r.out;
  // A path longer than the run keeps is refused by name, filtered too.
  const std::string long_name = "\x1b]0;" + std::string(600, 'n');
  RunResult too_long = unkiv({long_name, "-l"}, dir.path());
  EXPECT_EQ(too_long.exit_code, 1);
  EXPECT_EQ(too_long.out, "");
  EXPECT_EQ(too_long.err, "unkiv: the path of '?]0;" + std::string(600, 'n') + "' is too long\n");
  RunResult missing = unkiv({"missing.run", "-l"}, dir.path());
  EXPECT_EQ(missing.exit_code, 1);
  // frame() does not fit here: the "Processing archive" line is absent when the file does not
  // open.
  EXPECT_EQ(missing.out, testsupport::banner("missing.run") + "\nCan't open missing.run\n");
}

}  // namespace
