// Damaged self-extracting files, exhaustively: the file cut at every byte
// boundary of its archive, and every byte of the archive changed, each run
// with -t and with -x -y into an empty destination. Whatever the damage, the
// module must end by itself (no signal, no hang) with exit code 0 or 1,
// print one of its own endings last, write nothing outside the destination
// (nothing at all when testing), and leave in the destination only entries
// whose verdict it printed: the exact bytes after "OK", never a temporary
// or half-written file.
//
// The positions are dealt out over several test cases so that a parallel
// test run spreads the few thousand runs over the machine.
#include <cstdio>
#include <map>

#include "e2e/faults_fixture.h"

namespace faults_e2e {
namespace {

constexpr int kSlices = 6;

enum Damage { kCut, kChange };

struct Sweep {
  Damage damage;
  bool extract;
  int slice;
};

std::string sweep_name(const ::testing::TestParamInfo<Sweep>& info) {
  return std::string(info.param.damage == kCut ? "Cut" : "Changed") + (info.param.extract ? "Extract" : "Test") +
         std::to_string(info.param.slice);
}

class DamageSweep : public ::testing::TestWithParam<Sweep> {};

// Everything that must hold for one run of a damaged file; empty when it
// does.
std::string check_run(const SfxRun& s, const SmallArchive& a, const testsupport::RunResult& r, bool extract, bool cut) {
  std::string wrong;
  if (r.timed_out) return "the run did not end; ";
  if (r.term_signal != 0) return "killed by signal " + std::to_string(r.term_signal) + "; ";
  if (!r.err.empty()) wrong += "wrote to standard error: " + r.err.substr(0, 200) + "; ";
  if (r.exit_code == 0) {
    if (cut) wrong += "a cut file passed; ";
    if (!ends_with_count(r.out, "\n", " file(s)\n", false)) wrong += "exit code 0 without the count line last; ";
    if (r.out.find("Data error!") != std::string::npos) wrong += "exit code 0 after a data error; ";
  } else if (r.exit_code == 1) {
    if (!ends_with_fatal_message(r.out)) wrong += "exit code 1 without a final message; ";
  } else {
    wrong += "exit code " + std::to_string(r.exit_code) + "; ";
  }
  std::vector<std::string> outside = s.outside();
  if (outside != std::vector<std::string>{"bin/", "bin/setup"}) {
    wrong += "written outside the work directory:";
    for (const std::string& f : outside) wrong += " " + f;
    wrong += "; ";
  }
  for (const std::string& f : s.files()) {
    if (!extract || f.rfind("out/", 0) != 0) {
      wrong += f + " written outside the destination; ";
      break;
    }
  }
  if (extract) wrong += check_destination(s, "out/", a, r.out);
  return wrong;
}

// The last line of a run, for the summary.
std::string ending_of(const testsupport::RunResult& r) {
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  size_t nl = out.rfind('\n');
  std::string last = nl == std::string::npos ? out : out.substr(nl + 1);
  if (last.rfind("Found", 0) == 0) last = "Found n error(s)!";
  if (last.find("file(s)") != std::string::npos) last = "n file(s)";
  return "\"" + last + "\" exit " + std::to_string(r.exit_code);
}

TEST_P(DamageSweep, EveryRunEndsCleanly) {
  const Sweep sweep = GetParam();
  static const SmallArchive a = small_archive();
  const Bytes module = testsupport::module_bytes();
  Bytes whole = module;
  whole.insert(whole.end(), a.bytes.begin(), a.bytes.end());
  SfxRun s(a.bytes);
  const std::string exe = s.root() + "/bin/setup";
  const std::vector<std::string> args =
      sweep.extract ? std::vector<std::string>{"-x", "-y", "-i", "out/"} : std::vector<std::string>{"-t", "-i"};

  std::vector<std::string> failures;
  std::map<std::string, int> endings;  // how the runs ended, for the log
  int runs = 0;
  for (size_t pos = module.size(); pos < whole.size(); pos++) {
    if (static_cast<int>(pos % kSlices) != sweep.slice) continue;
    Bytes damaged = whole;
    if (sweep.damage == kCut) {
      damaged.resize(pos);
    } else {
      damaged[pos] ^= (pos % 2) ? 0x10 : 0xFF;
    }
    testsupport::write_file(exe, damaged);
    remove_tree(s.at("out"));
    testsupport::RunOptions o;
    o.args = args;
    o.no_stdin = true;
    o.timeout_seconds = 30;
    testsupport::RunResult r = s.run_with(o);
    runs++;
    endings[ending_of(r)]++;
    std::string wrong = check_run(s, a, r, sweep.extract, sweep.damage == kCut);
    if (!wrong.empty()) {
      failures.push_back("archive byte " + std::to_string(pos - module.size()) + ": " + wrong +
                         "\n  output ends: " + r.out.substr(r.out.size() > 160 ? r.out.size() - 160 : 0));
    }
  }
  EXPECT_GT(runs, 0);
  std::string summary;
  for (const auto& [ending, n] : endings) summary += " " + std::to_string(n) + " x " + ending + ";";
  printf("%d runs:%s\n", runs, summary.c_str());
  std::string report;
  for (size_t i = 0; i < failures.size() && i < 10; i++) report += failures[i] + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << runs << " runs went wrong:\n" << report;
}

std::vector<Sweep> all_sweeps() {
  std::vector<Sweep> v;
  for (Damage d : {kCut, kChange})
    for (bool x : {false, true})
      for (int slice = 0; slice < kSlices; slice++) v.push_back({d, x, slice});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Faults, DamageSweep, ::testing::ValuesIn(all_sweeps()), sweep_name);

// The intact file, for contrast: every entry but the garbled one comes out
// exactly, and the run ends with the one error of the garbled entry that
// had no password.
TEST(FaultsIntact, SmallArchiveExtractsWhole) {
  const SmallArchive a = small_archive();
  SfxRun s(a.bytes);
  testsupport::RunResult r = s.run({"-x", "-y", "-i", "out/"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(ends_with(r.out, extract_e2e::count_line(4) + extract_e2e::errors_line(1))) << r.out;
  EXPECT_EQ(check_destination(s, "out/", a, r.out), "");
  for (const EntryInfo& e : a.entries) {
    if (e.directory || e.encrypted) continue;
    EXPECT_NE(r.out.find(extract_e2e::extracting(e.path, "out\\" + e.path) + verdict_line(e, "OK   \n")),
              std::string::npos)
        << e.path;
  }
}

}  // namespace
}  // namespace faults_e2e
