// Testing on several cores (unkiv's -j, see src/extract/parallel.cpp): every
// run prints what the serial run prints, byte for byte, and ends with the
// same exit code: sound archives, garbled ones with and without the
// password, and the archive damaged byte by byte (data errors, broken
// tables and headers end the run where the serial run ends it).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "../kivpack/kivpack_test_util.h"
#include "support/archive_writer.h"
#include "support/blocks.h"
#include "support/sfx.h"
#include "support/targets.h"

namespace {

using testsupport::Bytes;
using testsupport::RunResult;

RunResult unkiv_run(const std::string& file, std::vector<std::string> args, const std::string& cwd = "",
                    long long fsize_limit = -1) {
  testsupport::RunOptions o;
  o.args = {file};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.no_stdin = true;
  o.timeout_seconds = 60;
  o.cwd = cwd;
  o.fsize_limit = fsize_limit;
  return testsupport::run_program(testsupport::unkiv_path(), o);
}

// What a tree holds: every name below root with its bytes, mode and time;
// with kFilesOnly its files alone.
enum TreeView { kWhole, kFilesOnly };
std::string tree_of(const std::string& root, TreeView view) {
  std::string all;
  for (const std::string& name : testsupport::list_tree(root)) {
    struct stat st;
    const std::string path = root + "/" + name;
    if (lstat(path.c_str(), &st) != 0 || (view != kWhole && !S_ISREG(st.st_mode))) continue;
    all += name + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + "\n";
    if (S_ISREG(st.st_mode)) {
      const Bytes b = testsupport::read_file(path);
      all += std::string(b.begin(), b.end()) + "\n";
    }
  }
  return all;
}

// A run made twice, serial (-j1) and on several workers, each in a fresh
// folder of its own under root ("serial", "several") that before() may fill
// first: the same output, exit code and tree (with kFilesOnly its files
// alone). run() makes the run in the folder it is given with the worker
// switch it is given; both runs are returned for a test's own checks.
struct SerialAndSeveral {
  RunResult runs[2];
};
SerialAndSeveral expect_serial_and_several_alike(
    const std::string& root, const char* several, TreeView view, const std::string& what,
    const std::function<RunResult(const std::string& dest, const char* jobs)>& run,
    const std::function<void(const std::string&)>& before = nullptr) {
  SerialAndSeveral both;
  std::string trees[2];
  for (int k = 0; k < 2; k++) {
    const std::string dest = root + (k == 0 ? "/serial" : "/several");
    system(("rm -rf " + dest).c_str());
    kivtest::make_dir(dest);
    if (before) before(dest);
    both.runs[k] = run(dest, k == 0 ? "-j1" : several);
    trees[k] = tree_of(dest, view);
  }
  EXPECT_EQ(both.runs[1].out, both.runs[0].out) << what;
  EXPECT_EQ(both.runs[1].exit_code, both.runs[0].exit_code) << what;
  EXPECT_EQ(trees[1], trees[0]) << what;
  return both;
}

// Extraction through unkiv, serial and on 4 workers. A run that a failure
// ends may have made the folders of entries after it (empty): there the
// files alone are compared (kFilesOnly).
void expect_same_extractions(const std::string& file, const std::vector<std::string>& args, const std::string& root,
                             const std::string& what, long long fsize_limit = -1, TreeView view = kWhole,
                             const std::function<void(const std::string&)>& before = nullptr) {
  expect_serial_and_several_alike(
      root, "-j4", view, what,
      [&](const std::string& dest, const char* jobs) {
        std::vector<std::string> a = args;
        a.push_back(jobs);
        return unkiv_run(file, a, dest, fsize_limit);
      },
      before);
}

// The serial run and runs on 2 and on 5 workers.
void expect_same_runs(const std::string& file, const std::vector<std::string>& args, const std::string& what) {
  std::vector<std::string> serial = args;
  serial.push_back("-j1");
  const RunResult one = unkiv_run(file, serial);
  for (const char* jobs : {"-j2", "-j5"}) {
    std::vector<std::string> several = args;
    several.push_back(jobs);
    const RunResult r = unkiv_run(file, several);
    EXPECT_EQ(r.out, one.out) << what << " " << jobs;
    EXPECT_EQ(r.exit_code, one.exit_code) << what << " " << jobs;
  }
}

// A runnable file: the module's bytes, then an archive of stored entries
// (name, bytes), each dated 2020-06-15 12:30.
void write_stored_sfx(const std::string& file, const Bytes& module,
                      const std::vector<std::pair<std::string, Bytes>>& entries) {
  Bytes archive;
  testsupport::ArchiveWriter w(archive);
  pack::HeaderFields main;
  w.main_header(main);
  pack::HeaderFields f;
  f.timestamp = 40u << 25 | 6u << 21 | 15u << 16 | 12u << 11 | 30u << 5;
  for (const auto& [name, bytes] : entries) {
    f.path = name;
    w.add_stored(f, bytes);
  }
  w.end_marker();
  Bytes sfx = module;
  sfx.insert(sfx.end(), archive.begin(), archive.end());
  testsupport::write_file(file, sfx);
  chmod(file.c_str(), 0755);
}

class Parallel : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vuvodo-parallel-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    // Entries of every kind the decoder meets: empty, tiny, stored (does
    // not compress), compressed over several rounds of the window, text,
    // folders; more entries than the workers, so they overtake each other.
    const std::string in = root_ + "/tree";
    kivtest::make_dir(in);
    kivtest::make_dir(in + "/sub");
    std::string big;
    for (int i = 0; i < 30000; i++) big += "line " + std::to_string(i * 7919 % 1000) + "\n";
    std::string noise;
    uint32_t x = 12345;
    for (int i = 0; i < 70000; i++) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    testsupport::write_file(in + "/big.txt", big);
    testsupport::write_file(in + "/noise.bin", noise);
    testsupport::write_file(in + "/empty", std::string());
    for (int i = 0; i < 12; i++) testsupport::write_file(in + "/sub/f" + std::to_string(i), big.substr(0, i * 997));
    ASSERT_EQ(kivtest::kivpack({"-q", root_ + "/plain.sfx", in}).exit_code, 0);
    testsupport::write_file(root_ + "/pw", std::string("secret\n"));
    ASSERT_EQ(kivtest::kivpack({"-q", "--password-file", root_ + "/pw", root_ + "/garbled.sfx", in}).exit_code, 0);
  }
  void TearDown() override { system(("rm -rf " + root_).c_str()); }
  std::string root_;
};

TEST_F(Parallel, TestingOnSeveralCoresPrintsWhatTheSerialRunPrints) {
  expect_same_runs(root_ + "/plain.sfx", {"-t"}, "plain");
  expect_same_runs(root_ + "/plain.sfx", {"-t", "-i"}, "plain, no progress");
  expect_same_runs(root_ + "/plain.sfx", {"-t", "*.txt"}, "plain, one selected");
  expect_same_runs(root_ + "/garbled.sfx", {"-t", "-gsecret"}, "garbled, password");
  expect_same_runs(root_ + "/garbled.sfx", {"-t"}, "garbled, no password");
}

TEST_F(Parallel, DamagedArchivesEndAsTheSerialRunEndsThem) {
  const Bytes whole = testsupport::read_file(root_ + "/plain.sfx");
  const size_t module = testsupport::module_bytes().size();
  // Changed bytes spread over the archive: headers, tables and data.
  const std::string damaged = root_ + "/damaged.sfx";
  for (size_t pos = module + 7; pos < whole.size(); pos += (whole.size() - module) / 40) {
    Bytes b = whole;
    b[pos] ^= 0x5A;
    testsupport::write_file(damaged, b);
    expect_same_runs(damaged, {"-t", "-i"}, "byte " + std::to_string(pos - module) + " changed");
  }
}

TEST_F(Parallel, ExtractingOnSeveralCoresGivesTheSerialOutputAndTree) {
  expect_same_extractions(root_ + "/plain.sfx", {"-x", "-y"}, root_, "plain");
  expect_same_extractions(root_ + "/plain.sfx", {"-e", "-y", "-i"}, root_, "base names");
  expect_same_extractions(root_ + "/garbled.sfx", {"-x", "-y", "-gsecret"}, root_, "garbled, password");
  expect_same_extractions(root_ + "/garbled.sfx", {"-x", "-y"}, root_, "garbled, no password");
  // Files there already (replaced, or refused where a folder stands), and
  // a full disk: the failure is reported in its entry's turn, and no
  // temporary file of any worker is left.
  expect_same_extractions(root_ + "/plain.sfx", {"-x", "-y"}, root_, "over a tree", -1, kWhole,
                          [](const std::string& d) {
                            kivtest::make_dir(d + "/tree");
                            testsupport::write_file(d + "/tree/big.txt", std::string("old\n"));
                            kivtest::make_dir(d + "/tree/noise.bin");
                            kivtest::set_mtime(d + "/tree/noise.bin", 1000000000);
                          });
  expect_same_extractions(root_ + "/plain.sfx", {"-x", "-y"}, root_, "disk full", 100000, kFilesOnly);
  // Without -y (a question may come) the run is the serial one.
  expect_same_extractions(root_ + "/plain.sfx", {"-x", "-n"}, root_, "no -y");
}

// Damaged: the same output and exit code, and the same files, byte for
// byte, with their modes and times (no temporary file left). A damaged
// stream can read what the entry decoded before it left in the decoder,
// which a worker's decoder has not seen: such an entry is decoded again in
// its turn, as the serial run decodes it.
TEST_F(Parallel, DamagedArchivesExtractAsTheSerialRunExtractsThem) {
  const Bytes whole = testsupport::read_file(root_ + "/plain.sfx");
  const size_t module = testsupport::module_bytes().size();
  const std::string damaged = root_ + "/damaged.sfx";
  for (size_t pos = module + 11; pos < whole.size(); pos += (whole.size() - module) / 15) {
    Bytes b = whole;
    b[pos] ^= 0x5A;
    testsupport::write_file(damaged, b);
    expect_same_extractions(damaged, {"-x", "-y", "-i"}, root_, "byte " + std::to_string(pos - module) + " changed", -1,
                            kFilesOnly);
  }
}

// A break while several workers write: the run ends as a serial one ends
// ("Break signaled!", exit code 1) and no temporary file of any worker is
// left.
TEST_F(Parallel, ABreakLeavesNoTemporaryFileOfAnyWorker) {
  const std::string in = root_ + "/many";
  kivtest::make_dir(in);
  std::string text;
  for (int i = 0; i < 6000; i++) text += "row " + std::to_string(i * 7919 % 100003) + "\n";
  for (int i = 0; i < 300; i++) testsupport::write_file(in + "/f" + std::to_string(i), text + std::to_string(i));
  ASSERT_EQ(kivtest::kivpack({"-q", root_ + "/many.sfx", in}).exit_code, 0);
  const std::string dest = root_ + "/broken";
  kivtest::make_dir(dest);
  testsupport::RunOptions o;
  o.args = {root_ + "/many.sfx", "-x", "-y", "-j4"};
  o.no_stdin = true;
  o.cwd = dest;
  o.signal_number = SIGINT;
  o.signal_after = "Extracting many\\f1";
  const RunResult r = testsupport::run_program(testsupport::unkiv_path(), o);
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_GE(r.out.size(), 17u);
  EXPECT_EQ(r.out.substr(r.out.size() - 17), "\nBreak signaled!\n");
  for (const std::string& name : testsupport::list_tree(dest)) {
    EXPECT_EQ(name.find(".vuvodo-"), std::string::npos) << name;
  }
}

// A stored entry whose header says it holds 1 byte while 300 rounds of
// data follow: every round's progress shows another percentage (beyond
// what a worker keeps of one entry), and its line is still the serial one.
TEST_F(Parallel, AnEntryThatUnderstatesItsSizeShowsTheSameProgress) {
  Bytes out;
  testsupport::ArchiveWriter w(out);
  pack::HeaderFields main;
  w.main_header(main);
  pack::HeaderFields f;
  f.path = "FIRST.BIN";
  w.add_stored(f, Bytes(200000, 'a'));
  f.path = "LIAR.BIN";
  f.method = kiv::kMethodStored;
  const Bytes data(300 * 26624, 'b');
  f.original_size = 1;
  f.compressed_size = static_cast<uint32_t>(data.size());
  f.file_crc = 0;
  w.local_header(f);
  w.data(data.data(), data.size());
  w.end_marker();
  const std::string file = testsupport::make_sfx(root_ + "/liar.sfx", out);
  expect_same_runs(file, {"-t"}, "understated size");
}

// Entries whose data reaches back before their own first byte (crafted:
// matches whose distance points into what the entry before left in the
// window, with the CRC of what a serial run makes of them), one small
// enough to be decoded by the main thread in its turn and one handed to a
// worker: neither has the window of a serial run, so each is decoded again
// in its turn as the serial run decodes it. The output, the exit code and
// every byte written are the serial run's, which finds every entry sound.
TEST_F(Parallel, EntriesThatReadAnEarlierEntrysWindowDecodeAsInASerialRun) {
  uint32_t x = 99;
  auto noise = [&x](size_t n) {
    std::vector<pack::Token> t;
    for (size_t i = 0; i < n; i++) {
      t.push_back(pack::Token::literal(static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 23)));
    }
    return t;
  };
  auto bytes_of = [](const std::vector<pack::Token>& tokens, size_t from) {
    Bytes b;
    for (size_t i = from; i < tokens.size(); i++) b.push_back(static_cast<uint8_t>(tokens[i].value));
    return b;
  };
  Bytes out;
  testsupport::ArchiveWriter w(out);
  pack::HeaderFields main;
  w.main_header(main);
  // (BIG.BIN carries a Unix item: its worker gives it its time and mode
  // and closes it before its turn, and it is made afresh there.)
  auto add = [&w](const std::string& path, const std::vector<pack::Token>& tokens, const Bytes& original) {
    pack::HeaderFields f;
    f.path = path;
    f.method = kiv::kMethodCompressed;
    f.timestamp = 40u << 25 | 6u << 21 | 15u << 16 | 12u << 11 | 30u << 5;  // 2020-06-15 12:30
    if (path == "BIG.BIN") f.extended = {pack::unix_item(0, 0640, 1700000001, 250000000)};
    w.add_entry(f, original, testsupport::encode_blocks({tokens}));
  };
  // 3,000 bytes at ring positions 0 to 2,999.
  const std::vector<pack::Token> first = noise(3000);
  add("FIRST.BIN", first, bytes_of(first, 0));
  // From ring position 623 on (26,000 back from position 0): the first
  // entry's bytes; 220 bytes, under the hand-over size.
  std::vector<pack::Token> small = {pack::Token::match(200, 26000)};
  for (const pack::Token& t : noise(20)) small.push_back(t);
  const Bytes first_bytes = bytes_of(first, 0);
  Bytes small_bytes(first_bytes.begin() + 623, first_bytes.begin() + 823);
  for (uint8_t c : bytes_of(small, 1)) small_bytes.push_back(c);
  add("SMALL.BIN", small, small_bytes);
  // From ring position 103 on: the small entry's bytes, then enough of its
  // own to go to a worker.
  std::vector<pack::Token> big = {pack::Token::match(100, 26520)};
  for (const pack::Token& t : noise(2000)) big.push_back(t);
  Bytes big_bytes(small_bytes.begin() + 103, small_bytes.begin() + 203);
  for (uint8_t c : bytes_of(big, 1)) big_bytes.push_back(c);
  add("BIG.BIN", big, big_bytes);
  const std::vector<pack::Token> after = noise(1000);
  add("AFTER.BIN", after, bytes_of(after, 0));
  w.end_marker();
  const std::string file = testsupport::make_sfx(root_ + "/reach.sfx", out);
  const RunResult serial = unkiv_run(file, {"-t", "-j1"});
  EXPECT_EQ(serial.exit_code, 0) << serial.out;
  expect_same_runs(file, {"-t"}, "reaching back, -t");
  expect_same_extractions(file, {"-x", "-y"}, root_, "reaching back, -x");
}

// Without -j the run takes every core (so does VUVODO_JOBS=3 without -j,
// and -j1 wins over it), and a question (here "Overwrite?" for files
// already there, answered on standard input) first lets every entry before
// it finish and show its lines: output, exit code and tree are the serial
// run's.
TEST_F(Parallel, TheDefaultAndQueriesGiveTheSerialRun) {
  const std::string file = root_ + "/plain.sfx";
  std::string answers;
  for (int i = 0; i < 20; i++) answers += i % 3 == 0 ? "n\n" : "y\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const Case cases[] = {{{"-j1"}, {}}, {{}, {}}, {{}, {"VUVODO_JOBS=3"}}, {{"-j1"}, {"VUVODO_JOBS=3"}}, {{"-j4"}, {}}};
  {
    const char* command = "-x";
    std::string outs[5], trees[5];
    int codes[5];
    for (int k = 0; k < 5; k++) {
      const std::string dest = root_ + "/q" + std::to_string(k);
      system(("rm -rf " + dest).c_str());
      kivtest::make_dir(dest);
      kivtest::make_dir(dest + "/tree");
      kivtest::make_dir(dest + "/tree/sub");
      for (const char* name : {"/tree/big.txt", "/tree/sub/f3", "/tree/sub/f7", "/tree/sub/f11"}) {
        testsupport::write_file(dest + name, std::string("old\n"));
        kivtest::set_mtime(dest + name, 1000000000);
      }
      testsupport::RunOptions o;
      o.args = {file, command};
      o.args.insert(o.args.end(), cases[k].args.begin(), cases[k].args.end());
      o.env = cases[k].env;
      o.input = answers;
      o.cwd = dest;
      o.timeout_seconds = 60;
      const RunResult r = testsupport::run_program(testsupport::unkiv_path(), o);
      outs[k] = r.out;
      codes[k] = r.exit_code;
      // (Folders that stood there keep the time they have now.)
      trees[k] = tree_of(dest, kFilesOnly);
    }
    EXPECT_NE(outs[0].find("Overwrite"), std::string::npos) << outs[0];
    for (int k = 1; k < 5; k++) {
      EXPECT_EQ(outs[k], outs[0]) << command << " case " << k;
      EXPECT_EQ(codes[k], codes[0]) << command << " case " << k;
      EXPECT_TRUE(trees[k] == trees[0]) << command << " case " << k << ": the files differ";
    }
  }
}

// While a question waits anything may change in the folders, so the entry
// after it walks its way afresh, on several cores as on one: a folder
// renamed and made anew meanwhile gets that entry, not the renamed one.
TEST_F(Parallel, TheEntryAfterAQuestionWalksItsWayAfresh) {
  const std::string file = root_ + "/asks.sfx";
  write_stored_sfx(
      file, testsupport::module_bytes(),
      {{"DIR\\FIRST", Bytes(2000, 'F')}, {"DIR\\ASKED", Bytes(2000, 'A')}, {"DIR\\AFTER", Bytes(2000, 'A')}});
  const SerialAndSeveral both = expect_serial_and_several_alike(
      root_, "-j4", kFilesOnly, "a question, then a folder made anew",
      [&](const std::string& dest, const char* jobs) {
        testsupport::RunOptions o;
        o.args = {file, "-x", jobs};
        o.input = "y\n";
        o.cwd = dest;
        o.timeout_seconds = 60;
        // Held at the run's first write (the first entry's progress), once the
        // first entry's temporary file is there: the folder is then renamed
        // and made anew.
        o.hold_until = [&] {
          for (const std::string& name : testsupport::list_tree(dest + "/DIR")) {
            if (name.rfind(".vuvodo-", 0) == 0) return true;
          }
          return false;
        };
        o.on_hold = [&] {
          rename((dest + "/DIR").c_str(), (dest + "/MOVED").c_str());
          kivtest::make_dir(dest + "/DIR");
        };
        return testsupport::run_program(testsupport::unkiv_path(), o);
      },
      [](const std::string& dest) {
        kivtest::make_dir(dest + "/DIR");
        testsupport::write_file(dest + "/DIR/ASKED", std::string("old\n"));
      });
  EXPECT_FALSE(both.runs[0].timed_out) << both.runs[0].out;
  EXPECT_FALSE(both.runs[1].timed_out);
  EXPECT_NE(both.runs[0].out.find("Overwrite?"), std::string::npos) << both.runs[0].out;
  EXPECT_TRUE(testsupport::file_exists(root_ + "/serial/MOVED/FIRST"));
  EXPECT_TRUE(testsupport::file_exists(root_ + "/serial/DIR/AFTER"));
}

// Where no thread can be started at all, the entries that a worker would
// have taken are decoded on the main thread: testing and extracting end as
// the serial run ends (before, the run waited for ever for a worker).
TEST_F(Parallel, WithoutAnyThreadTheRunIsTheSerialOne) {
  const char* asan = getenv("ASAN_OPTIONS");
  const std::vector<std::string> no_threads = {
      std::string("LD_PRELOAD=") + VUVODO_RACE_SHIM, "VUVODO_RACE_NO_THREADS=1",
      std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
  for (const char* command : {"-t", "-x"}) {
    const SerialAndSeveral both =
        expect_serial_and_several_alike(root_, "-j4", kWhole, command, [&](const std::string& dest, const char* jobs) {
          testsupport::RunOptions o;
          o.args = {root_ + "/plain.sfx", command, jobs};
          o.env = no_threads;
          o.no_stdin = true;
          o.cwd = dest;
          o.timeout_seconds = 30;
          return testsupport::run_program(testsupport::unkiv_path(), o);
        });
    EXPECT_FALSE(both.runs[1].timed_out) << command;
  }
}

// The host's module itself tests and extracts on several cores: with -j3
// it starts threads (the preloaded shim counts them), with -j1 none.
TEST_F(Parallel, TheModuleStartsWorkersForSeveralCores) {
  const char* asan = getenv("ASAN_OPTIONS");
  for (const char* command : {"-t", "-x"}) {
    for (const char* jobs : {"-j1", "-j3"}) {
      const std::string dest = root_ + "/out";
      const std::string seen = root_ + "/threads";
      system(("rm -rf " + dest + " " + seen).c_str());
      kivtest::make_dir(dest);
      testsupport::RunOptions o;
      o.args = {command, jobs};
      o.env = {std::string("LD_PRELOAD=") + VUVODO_RACE_SHIM, "VUVODO_THREADS_SEEN=" + seen,
               std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
      o.no_stdin = true;
      o.cwd = dest;
      const RunResult r = testsupport::run_program(root_ + "/plain.sfx", o);
      EXPECT_EQ(r.exit_code, 0) << command << " " << jobs << "\n" << r.out;
      const size_t started = testsupport::file_exists(seen) ? testsupport::read_file(seen).size() : 0;
      if (std::string(jobs) == "-j1") {
        EXPECT_EQ(started, 0u) << command;
      } else {
        EXPECT_GE(started, 1u) << command;
        EXPECT_LE(started, 3u) << command;
      }
    }
  }
}

// Every target's module on several cores (under qemu or wine where it is
// not the host's): testing and extracting print what -j1 prints, end with
// its exit code and leave its tree, on the varied archive and on a damaged
// copy of it.
TEST_F(Parallel, EveryTargetOnSeveralCoresGivesTheSerialRun) {
  for (const testsupport::Target& t : testsupport::built_targets()) {
    if (!t.missing.empty()) {
      fprintf(stderr, "%s not run: %s\n", t.name.c_str(), t.missing.c_str());
      continue;
    }
    const std::string exe = root_ + "/" + t.name + (t.windows ? ".exe" : ".run");
    ASSERT_EQ(kivtest::kivpack({"-q", "--target", t.name, exe, root_ + "/tree"}).exit_code, 0);
    Bytes damaged = testsupport::read_file(exe);
    damaged[damaged.size() * 3 / 4] ^= 0x5A;
    const std::string damaged_exe = root_ + "/damaged-" + t.name + (t.windows ? ".exe" : ".run");
    testsupport::write_file(damaged_exe, damaged);
    chmod(damaged_exe.c_str(), 0755);
    // Two entries whose names differ only in case: where names have no case
    // (Windows) the second is the first's file, and waits for it, as with
    // the same name.
    if (t.windows) {
      const std::string cased = root_ + "/cased.exe";
      write_stored_sfx(cased, testsupport::read_file(t.module),
                       {{"SAME.TXT", Bytes(300000, 'A')}, {"same.txt", Bytes(200000, 'b')}});
      for (const char* answer : {"-n", "-y"}) {
        expect_serial_and_several_alike(root_, "-j3", kFilesOnly, std::string("names in two cases, ") + answer,
                                        [&](const std::string& dest, const char* jobs) {
                                          testsupport::RunOptions o;
                                          o.args = {"-x", answer, jobs};
                                          o.no_stdin = true;
                                          o.cwd = dest;
                                          return testsupport::run_on(t, cased, o);
                                        });
      }
    }
    for (const std::string& file : {exe, damaged_exe}) {
      for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"-t"}, {"-x", "-y"}}) {
        // (The Windows module leaves folders the time they were made.)
        expect_serial_and_several_alike(root_, "-j3", t.windows ? kFilesOnly : kWhole,
                                        t.name + " " + file + " " + args[0],
                                        [&](const std::string& dest, const char* jobs) {
                                          testsupport::RunOptions o;
                                          o.args = args;
                                          o.args.push_back(jobs);
                                          o.no_stdin = true;
                                          o.cwd = dest;
                                          return testsupport::run_on(t, file, o);
                                        });
      }
    }
  }
}

}  // namespace
