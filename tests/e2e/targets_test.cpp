// The same self-extracting runs on every module the build made: a tree is
// packed by kivpack --target for each target, run there (directly, under
// qemu-aarch64 or under wine64) and compared with the run of the host's own
// module, which the rest of the suite checks in detail: the whole output, the
// exit code, and every file the run wrote, byte for byte. Only a chosen set of
// runs, since each emulated start costs time. Where Windows differs by design,
// the table of differences says how.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "common/image_end.h"
#include "kivpack/kivpack.h"
#include "kivpack/kivpack_test_util.h"
#include "pack/archive_writer.h"
#include "pack/compress.h"
#include "support/archive_builder.h"
#include "support/archive_writer.h"
#include "support/sfx.h"
#include "support/signing.h"
#include "support/targets.h"

namespace {

using testsupport::Bytes;
using testsupport::RunResult;
using testsupport::Target;

// The own path differs between hosts ("Z:\..." under wine); nothing else in
// the frame does.
std::string without_own_path(const std::string& out) {
  std::string s = out;
  const std::string key = "Processing archive: ";
  size_t at = s.find(key);
  if (at != std::string::npos) {
    size_t end = s.find('\n', at);
    s.replace(at + key.size(), end - at - key.size(), "(own path)");
  }
  return s;
}

// A tree with a text file, a binary file that compresses, one that does not,
// an empty file, an empty folder and a read-only file.
class Trees {
 public:
  Trees() {
    root_ = dir_ / "in";
    kivtest::make_dir(root_);
    kivtest::make_dir(root_ + "/docs");
    kivtest::make_dir(root_ + "/empty");
    testsupport::write_file(root_ + "/docs/readme.txt", kivtest::text_lines(400, 1));
    testsupport::write_file(root_ + "/data.bin", kivtest::random_bytes(70000, 2));
    std::string rep = kivtest::text_lines(3000, 3);
    testsupport::write_file(root_ + "/docs/log.dat", rep);
    testsupport::write_file(root_ + "/zero.dat", std::string());
    testsupport::write_file(root_ + "/locked.dat", std::string("do not change\n"));
    chmod((root_ + "/locked.dat").c_str(), 0444);
    for (const char* f :
         {"", "/docs", "/empty", "/docs/readme.txt", "/data.bin", "/docs/log.dat", "/zero.dat", "/locked.dat"}) {
      kivtest::set_mtime(root_ + f, 1234567890);
    }
    testsupport::write_file(dir_ / "pw", std::string("Secret9\n"));
  }

  // The self-extracting file for a target, made once per target and kind.
  std::string sfx(const std::string& target, bool garbled) {
    // One name on every target, since the banner shows it.
    std::string dir = dir_ / (target + (garbled ? "-g" : ""));
    std::string path = dir + "/setup.exe";
    if (!testsupport::file_exists(path)) {
      mkdir(dir.c_str(), 0755);
      std::vector<std::string> args = {"-q", "--target", target, "--text", "*.txt"};
      if (garbled) args.insert(args.end(), {"--password-file", dir_ / "pw"});
      args.insert(args.end(), {path, root_});
      RunResult r = kivtest::kivpack(args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    return path;
  }

  // The same file with one byte changed inside the stored entry's data: a
  // data error, without the pause that a damaged header or code table costs.
  std::string damaged(const std::string& target) {
    std::string dir = dir_ / (target + "-bad");
    std::string path = dir + "/setup.exe";
    if (!testsupport::file_exists(path)) {
      mkdir(dir.c_str(), 0755);
      Bytes b = testsupport::read_file(sfx(target, false));
      const Bytes stored = kivtest::random_bytes(70000, 2);
      auto at = std::search(b.begin(), b.end(), stored.begin(), stored.begin() + 64);
      EXPECT_NE(at, b.end());
      if (at != b.end()) at[1000] ^= 0x55;
      testsupport::write_file(path, b);
      chmod(path.c_str(), 0755);
    }
    return path;
  }

 private:
  testsupport::TempDir dir_;
  std::string root_;
};

Trees& trees() {
  static Trees t;
  return t;
}

struct Outcome {
  RunResult result;
  std::vector<std::string> tree;
  std::vector<Bytes> contents;
};

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  enum Kind { Plain, Garbled, Damaged } kind = Plain;
};

// The same file signed as a distributor signs a Windows file (osslsigncode,
// with the certificate table behind the archive), made once per file.
std::string signed_copy(const std::string& exe) {
  const std::string dir = exe.substr(0, exe.rfind('/')) + "-signed";
  const std::string path = dir + "/setup.exe";
  if (!testsupport::file_exists(path)) {
    mkdir(dir.c_str(), 0755);
    RunResult r = testsupport::signer().sign(exe, path);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    chmod(path.c_str(), 0755);
  }
  return path;
}

Outcome run_case(const Target& t, const std::vector<std::string>& args, const std::string& input, Case::Kind kind,
                 bool signed_file = false) {
  std::string exe = kind == Case::Damaged ? trees().damaged(t.name) : trees().sfx(t.name, kind == Case::Garbled);
  if (signed_file) exe = signed_copy(exe);
  testsupport::TempDir work;
  testsupport::RunOptions o;
  o.args = args;
  o.input = input;
  o.no_stdin = input.empty();
  o.cwd = work.path();
  o.timeout_seconds = 120;
  Outcome out{testsupport::run_on(t, exe, o), testsupport::list_tree(work.path()), {}};
  for (const std::string& rel : out.tree) {
    if (rel.back() != '/') out.contents.push_back(testsupport::read_file(work / rel));
  }
  return out;
}

// Text entries are written with the host's line ends: on Windows a CR
// before every LF (the tree's text files are its .txt files).
Outcome with_windows_text(Outcome o) {
  size_t file = 0;
  for (const std::string& rel : o.tree) {
    if (rel.back() == '/') continue;
    Bytes& b = o.contents[file++];
    if (rel.size() < 4 || rel.compare(rel.size() - 4, 4, ".txt") != 0) continue;
    Bytes crlf;
    for (uint8_t c : b) {
      if (c == '\n') crlf.push_back('\r');
      crlf.push_back(c);
    }
    b = crlf;
  }
  return o;
}

void expect_same(const Outcome& got, const Outcome& host, const std::string& what, bool windows) {
  const Outcome want = windows ? with_windows_text(host) : host;
  EXPECT_EQ(without_own_path(got.result.out), without_own_path(want.result.out)) << what;
  EXPECT_EQ(got.result.exit_code, want.result.exit_code) << what << "\n" << got.result.err;
  EXPECT_EQ(got.tree, want.tree) << what;
  EXPECT_TRUE(got.contents == want.contents) << what << ": the files written differ";
}

class EveryTarget : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    target_ = testsupport::find_target(GetParam());
    ASSERT_NE(target_, nullptr);
    if (!target_->missing.empty()) GTEST_SKIP() << GetParam() << ": " << target_->missing;
    host_ = &testsupport::built_targets()[0];
  }
  const Target* target_ = nullptr;
  const Target* host_ = nullptr;
};

// Runs that must come out the same on every target.
TEST_P(EveryTarget, RunsAsTheHostModuleDoes) {
  const std::vector<Case> cases = {
      {"list", {"-l"}, ""},
      {"verbose list", {"-v"}, ""},
      {"test", {"-t"}, ""},
      {"extract with paths", {"-x", "-y"}, ""},
      {"extract base names of a selection", {"-e", "-y", "*.TXT", "*.dat"}, ""},
      {"garbled, with the password", {"-x", "-y", "-gSecret9"}, "", Case::Garbled},
      {"damaged entry", {"-x", "-y"}, "", Case::Damaged},
      {"query answered no", {}, "n\n"},
      {"query answered yes", {}, "y\n"},
      {"help", {"-?"}, ""},
      {"quiet: standard output on the null device", {"-qy", "-x"}, ""},
  };
  // A Windows file runs the same once signed.
  const bool also_signed = target_->windows && testsupport::signer().missing().empty();
  if (target_->windows && !also_signed) std::printf("not run signed: %s\n", testsupport::signer().missing().c_str());
  for (const Case& c : cases) {
    Outcome want = run_case(*host_, c.args, c.input, c.kind);
    Outcome got = run_case(*target_, c.args, c.input, c.kind);
    expect_same(got, want, c.name, target_->windows);
    if (also_signed)
      expect_same(run_case(*target_, c.args, c.input, c.kind, true), want, std::string(c.name) + ", signed",
                  target_->windows);
  }
}

// A break during an entry ends the run at once, as on the host, and leaves
// no partial or temporary file: the signal reaches the module through qemu,
// and through wine as Ctrl-C.
TEST_P(EveryTarget, ABreakDuringAnEntryLeavesNothing) {
  testsupport::TempDir dir;
  kivtest::make_dir(dir / "in");
  testsupport::write_file(dir / "in/big.bin", kivtest::random_bytes(24u << 20, 9));
  const std::string exe = dir / "setup.exe";
  RunResult made = kivtest::kivpack({"-q", "-0", "--target", target_->name, exe, dir / "in/big.bin"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string work = dir / "work";
  kivtest::make_dir(work);
  RunResult r = testsupport::run_until_broken([&] {
    testsupport::RunOptions o;
    o.args = {"-x", "-y"};
    o.no_stdin = true;
    o.cwd = work;
    o.signal_number = SIGINT;
    o.signal_after = "Unstoring";
    return testsupport::run_on(*target_, exe, o);
  });
  const std::string tail = "\nBreak signaled!\n";
  ASSERT_GE(r.out.size(), tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(testsupport::list_tree(work), std::vector<std::string>{});
}

// Entry sizes of 2^31 and more are file offsets beyond what a 32-bit long
// holds (Windows' long): passing over such an entry, or stepping behind its
// data, must move forward on every host. Each archive claims such a
// compressed size for a little data (a compressed one whose stream decodes
// whole and soundly, so that the step behind it is taken), so each run
// ends at the file's end, the same way everywhere.
TEST_P(EveryTarget, HugeEntrySizesMoveForwardAsOnTheHost) {
  testsupport::TempDir dir;
  const Bytes modules[2] = {testsupport::read_file(host_->module), testsupport::read_file(target_->module)};
  const Bytes content = testsupport::bytes_of(kivtest::text_lines(40, 5));
  for (uint32_t size : {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu}) {
    for (uint8_t method : {kiv::kMethodStored, kiv::kMethodCompressed}) {
      testsupport::ArchiveBuilder a;
      a.stored("FIRST.TXT", "first\n");
      pack::HeaderFields f = testsupport::entry_fields("HUGE.BIN");
      f.method = method;
      f.compressed_size = size;
      f.original_size = static_cast<uint32_t>(content.size());
      f.file_crc = pack::crc32_of(content.data(), content.size());
      a.raw(f, method == kiv::kMethodStored ? content : pack::compress(content.data(), content.size(), 6));
      a.stored("LAST.TXT", "last\n");
      const Bytes archive = a.finish();
      const std::string what = "size " + std::to_string(size) + ", method " + std::to_string(method);
      for (const std::vector<std::string>& args : {std::vector<std::string>{"-l"}, {"-t"}, {"-x", "-y"}}) {
        Outcome both[2];
        for (int i = 0; i < 2; i++) {
          Bytes file = modules[i];
          file.insert(file.end(), archive.begin(), archive.end());
          static int runs = 0;
          const std::string sub = std::to_string(runs++);
          const std::string exe = dir / (sub + "/setup.exe");
          mkdir((dir / sub).c_str(), 0755);
          testsupport::write_file(exe, file);
          chmod(exe.c_str(), 0755);
          testsupport::TempDir work;
          testsupport::RunOptions o;
          o.args = args;
          o.no_stdin = true;
          o.cwd = work.path();
          both[i] = {testsupport::run_on(i == 0 ? *host_ : *target_, exe, o), testsupport::list_tree(work.path()), {}};
        }
        // The host reads on to the end of the file and says so.
        const std::string tail = "\nCan't read file!  Damaged file?\n";
        const std::string& out = both[0].result.out;
        EXPECT_TRUE(out.size() > tail.size() && out.substr(out.size() - tail.size()) == tail) << what << "\n" << out;
        EXPECT_EQ(both[0].result.exit_code, 1) << what;
        expect_same(both[1], both[0], what + ", " + args[0], false);
      }
    }
  }
}

// Where Windows differs by design, and how: each row runs `windows` there
// and `host` here, and the two must agree.
TEST_P(EveryTarget, WindowsDiffersOnlyAsDesigned) {
  if (!target_->windows) GTEST_SKIP() << "only Windows differs";
  struct Difference {
    const char* what;
    std::vector<std::string> windows, host;
  };
  const std::vector<Difference> table = {
      // Both '-' and '/' start switches; the first one used holds for the run.
      {"'/' starts switches", {"/l"}, {"-l"}},
      {"'/' combined letters", {"/x", "/y"}, {"-x", "-y"}},
      {"after '-', '/x' is a file specification", {"-y", "/x", "-x"}, {"-y", "/x", "-x"}},
      // Names have no case there: the destination is upper-cased.
      {"destination upper-cased", {"-x", "-y", "out\\"}, {"-x", "-y", "OUT/"}},
      // Backslash paths as given; '/' separates names too, as Windows reads
      // it, in the destination as in a specification.
      {"backslash specification", {"-x", "-y", "in\\docs\\*.*"}, {"-x", "-y", "in/docs/*.*"}},
      {"destination with '/'", {"-x", "-y", "out/sub/"}, {"-x", "-y", "OUT/SUB/"}},
      {"'/' in a specification", {"/x", "/y", "in/docs/*.*"}, {"-x", "-y", "in/docs/*.*"}},
  };
  for (const Difference& d : table) {
    Outcome want = run_case(*host_, d.host, "", Case::Plain);
    Outcome got = run_case(*target_, d.windows, "", Case::Plain);
    expect_same(got, want, d.what, true);
  }
}

std::vector<std::string> target_names() {
  std::vector<std::string> names;
  for (const Target& t : testsupport::built_targets()) {
    if (&t != &testsupport::built_targets()[0]) names.push_back(t.name);
  }
  return names;
}

INSTANTIATE_TEST_SUITE_P(Cross, EveryTarget, ::testing::ValuesIn(target_names()),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EveryTarget);

// A target whose compiler is installed is built and carried by kivpack; a
// broken cross build must not silently leave it out.
TEST(Targets, EveryInstalledToolchainGivesAModule) {
  RunResult r = kivtest::kivpack({"--target", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string want = std::string(VUVODO_HOST_TARGET) + " (default)\n";
  for (const Target& t : testsupport::built_targets()) {
    if (&t != &testsupport::built_targets()[0]) want += t.name + "\n";
  }
  EXPECT_EQ(r.out, want);
  if (!VUVODO_CROSS_BUILT) GTEST_SKIP() << "built with -DVUVODO_CROSS=OFF: no module for another target";
  const struct {
    const char* target;
    const char* compiler;
  } toolchains[] = {{"linux-aarch64", "aarch64-linux-gnu-g++"}, {"windows-x86_64", "x86_64-w64-mingw32-g++"}};
  for (const auto& tc : toolchains) {
    if (tc.target == std::string(VUVODO_HOST_TARGET)) continue;
    std::string probe = std::string("command -v ") + tc.compiler + " >/dev/null 2>&1";
    if (system(probe.c_str()) != 0) continue;
    EXPECT_NE(testsupport::find_target(tc.target), nullptr) << tc.compiler << " is installed";
  }
}

}  // namespace

namespace {

// A DOS date-time whose fields name no real moment (month 13, 30 February,
// 29 February of 2100, hour 24, minute 60, second 60) is no time to give a
// file: on every target the file keeps the time it was written, where a
// real date, 29 February of a leap year too, is given as it is.
TEST(EveryHost, ADateThatCannotBeLeavesTheFileItsTimeOfWriting) {
  auto packed = [](unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second) {
    return (year - 1980) << 25 | month << 21 | day << 16 | hour << 11 | minute << 5 | second / 2;
  };
  const struct {
    const char* name;
    uint32_t time;
    bool real;
  } cases[] = {
      {"MONTH13.TXT", packed(2000, 13, 1, 12, 0, 0), false}, {"FEB30.TXT", packed(2001, 2, 30, 12, 0, 0), false},
      {"FEB29.TXT", packed(2100, 2, 29, 12, 0, 0), false},   {"HOUR24.TXT", packed(2001, 5, 5, 24, 0, 0), false},
      {"MIN60.TXT", packed(2001, 5, 5, 10, 60, 0), false},   {"SEC60.TXT", packed(2001, 5, 5, 10, 0, 60), false},
      {"DAY0.TXT", packed(2001, 5, 0, 10, 0, 0), false},     {"LEAP.TXT", packed(2000, 2, 29, 12, 0, 0), true},
  };
  Bytes archive;
  testsupport::ArchiveWriter w(archive);
  pack::HeaderFields main;
  main.path = "ARCHIVE.KIV";
  main.timestamp = packed(2001, 5, 5, 10, 0, 0);
  w.main_header(main);
  for (const auto& c : cases) {
    pack::HeaderFields f;
    f.path = c.name;
    f.timestamp = c.time;
    w.add_stored(f, Bytes{'x'});
  }
  w.end_marker();
  for (const Target& t : testsupport::built_targets()) {
    if (!t.missing.empty()) continue;
    SCOPED_TRACE(t.name);
    testsupport::TempDir dir;
    Bytes all = testsupport::read_file(t.module);
    all.insert(all.end(), archive.begin(), archive.end());
    testsupport::write_file(dir / "setup.exe", all);
    chmod((dir / "setup.exe").c_str(), 0755);
    kivtest::make_dir(dir / "work");
    testsupport::RunOptions o;
    o.args = {"-x", "-y", "-i"};
    o.no_stdin = true;
    o.cwd = dir / "work";
    const time_t before = time(nullptr);
    RunResult r = testsupport::run_on(t, dir / "setup.exe", o);
    const time_t after = time(nullptr);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    for (const auto& c : cases) {
      struct stat st {};
      ASSERT_EQ(stat((dir / "work/" + c.name).c_str(), &st), 0) << c.name;
      if (c.real) {
        struct tm local {};
        local.tm_year = 100, local.tm_mon = 1, local.tm_mday = 29, local.tm_hour = 12, local.tm_isdst = -1;
        EXPECT_EQ(st.st_mtime, mktime(&local)) << c.name;
      } else {
        EXPECT_GE(st.st_mtime, before) << c.name;
        EXPECT_LE(st.st_mtime, after) << c.name;
      }
    }
  }
}

}  // namespace

namespace {

// aarch64 kernels run with 4 KiB or 64 KiB pages. qemu maps a guest's pages
// onto the host's and so accepts layouts that a 64 KiB kernel refuses; the
// program headers tell for sure: every loaded segment's file offset and
// address agree modulo 64 KiB, and no two segments share a 64 KiB page.
TEST(Aarch64Module, LaysOutItsSegmentsFor64KiBPages) {
  const Target* t = testsupport::find_target("linux-aarch64");
  if (t == nullptr) GTEST_SKIP() << "no linux-aarch64 module was built";
  Bytes b = testsupport::read_file(t->module);
  ASSERT_GE(b.size(), 64u);
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b.at(at + static_cast<size_t>(i));
    return v;
  };
  EXPECT_EQ(le(18, 2), 183u) << "e_machine: not an aarch64 image";
  const uint64_t phoff = le(32, 8), phentsize = le(54, 2), phnum = le(56, 2);
  constexpr uint64_t kPage = 65536;
  uint64_t last_page_end = 0;
  int loads = 0;
  for (uint64_t i = 0; i < phnum; ++i) {
    const size_t ph = static_cast<size_t>(phoff + i * phentsize);
    if (le(ph, 4) != 1) continue;  // PT_LOAD
    const uint64_t offset = le(ph + 8, 8), vaddr = le(ph + 16, 8), memsz = le(ph + 40, 8);
    EXPECT_EQ(offset % kPage, vaddr % kPage) << "segment " << i;
    EXPECT_GE(vaddr / kPage * kPage, last_page_end) << "segment " << i << " shares a page with the one before";
    last_page_end = (vaddr + memsz + kPage - 1) / kPage * kPage;
    loads++;
  }
  EXPECT_GE(loads, 2);
  // No padding to a page of its own: within the aarch64 module's ceiling.
  EXPECT_LE(b.size(), 40u * 1024) << "the stripped aarch64 module";
  if (!t->missing.empty()) GTEST_SKIP() << t->missing;
  // And it starts where the pages are 64 KiB.
  Target big = *t;
  big.launcher.insert(big.launcher.begin() + 1, {"-p", "65536"});
  Outcome got = run_case(big, {"-t"}, "", Case::Plain);
  Outcome want = run_case(testsupport::built_targets()[0], {"-t"}, "", Case::Plain);
  expect_same(got, want, "-t with 64 KiB pages", false);
}

}  // namespace

namespace {

// What the loader fills in from the C library (every GOT slot) is made
// read-only once the module has started: the module's read-only-after-start
// range holds every such slot and the dynamic table, it ends on a page (or
// its last page would stay writable), and while the module waits on a
// question the pages of that range are mapped without write permission.
TEST(Targets, HostModuleLibrarySlotsAreReadOnlyOnceStarted) {
  const std::string module = testsupport::module_path();
  Bytes b = testsupport::read_file(module);
  ASSERT_GE(b.size(), 64u);
  auto le = [&](uint64_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b.at(static_cast<size_t>(at) + static_cast<size_t>(i));
    return v;
  };
  if (le(18, 2) != 62) GTEST_SKIP() << "the host's module is no x86-64 image (only that one has the range)";
  const uint64_t phoff = le(32, 8), phentsize = le(54, 2), phnum = le(56, 2);
  uint64_t relro = 0, relro_end = 0, dyn = 0, dyn_off = 0, dyn_size = 0;
  for (uint64_t i = 0; i < phnum; ++i) {
    const uint64_t ph = phoff + i * phentsize;
    const uint64_t type = le(ph, 4), offset = le(ph + 8, 8), vaddr = le(ph + 16, 8), memsz = le(ph + 40, 8);
    if (type == 0x6474e552) relro = vaddr, relro_end = vaddr + memsz;
    if (type == 2) dyn = vaddr, dyn_off = offset, dyn_size = memsz;
  }
  ASSERT_LT(relro, relro_end) << "no read-only-after-start range";
  EXPECT_EQ(relro_end % 4096, 0u) << "the range ends inside a page";
  EXPECT_TRUE(dyn >= relro && dyn + dyn_size <= relro_end) << "the dynamic table is outside the range";
  // Every slot that the loader fills from a library at start (GLOB_DAT; and
  // JUMP_SLOT when calls are bound at start, as the released module's are:
  // it has none). A build bound lazily (the linker's own layout: clang's,
  // the sanitizers') fills its JUMP_SLOTs on first call, writable by design.
  uint64_t rela = 0, relasz = 0, jmprel = 0, pltrelsz = 0;
  bool bound_at_start = false;
  for (uint64_t d = dyn_off; d + 16 <= dyn_off + dyn_size && le(d, 8) != 0; d += 16) {
    const uint64_t tag = le(d, 8), val = le(d + 8, 8);
    if (tag == 7) rela = val;
    if (tag == 8) relasz = val;
    if (tag == 23) jmprel = val;
    if (tag == 2) pltrelsz = val;
    if ((tag == 30 && (val & 0x8) != 0) || (tag == 0x6ffffffb && (val & 0x1) != 0)) bound_at_start = true;
  }
  int slots = 0;
  for (auto [at, size] : {std::pair{rela, relasz}, std::pair{jmprel, pltrelsz}}) {
    // The tables lie in the first loaded part, whose addresses are its file offsets.
    for (uint64_t r = at; r + 24 <= at + size; r += 24) {
      const uint64_t type = le(r + 8, 4);
      if (type != 6 && !(type == 7 && bound_at_start)) continue;
      const uint64_t slot = le(r, 8);
      EXPECT_TRUE(slot >= relro && slot + 8 <= relro_end) << "GOT slot at " << slot << " outside the range";
      slots++;
    }
  }
  EXPECT_GE(slots, 1);  // stdout at least

  testsupport::ArchiveBuilder a;
  a.stored("A.TXT", "a\n");
  testsupport::SfxRun sfx(a.finish());
  testsupport::write_file(sfx.at("A.TXT"), testsupport::bytes_of("old\n"));
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(sfx.work().c_str()) != 0) _exit(126);
    dup2(in[0], 0);
    dup2(out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    execl(sfx.exe().c_str(), sfx.exe().c_str(), "-x", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::string said;
  char buf[512];
  ssize_t n;
  while (said.find("Overwrite?") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0)
    said.append(buf, static_cast<size_t>(n));
  std::string maps;
  if (FILE* f = fopen(("/proc/" + std::to_string(pid) + "/maps").c_str(), "r")) {
    while ((n = static_cast<ssize_t>(fread(buf, 1, sizeof buf, f))) > 0) maps.append(buf, static_cast<size_t>(n));
    fclose(f);
  }
  close(in[1]);
  while (read(out[0], buf, sizeof buf) > 0) {
  }
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_NE(said.find("Overwrite?"), std::string::npos) << said;
  // The module's mappings: the one at file offset 0 gives its load address.
  struct Map {
    uint64_t from, to;
    std::string perms;
  };
  std::vector<Map> own;
  uint64_t base = 0;
  bool have_base = false;
  const std::string exe = testsupport::real_path(sfx.exe());
  for (size_t at = 0; at < maps.size();) {
    size_t end = maps.find('\n', at);
    if (end == std::string::npos) end = maps.size();
    const std::string line = maps.substr(at, end - at);
    at = end + 1;
    if (line.size() < exe.size() || line.compare(line.size() - exe.size(), exe.size(), exe) != 0) continue;
    unsigned long long from = 0, to = 0, offset = 0;
    char perms[5] = {};
    ASSERT_EQ(sscanf(line.c_str(), "%llx-%llx %4s %llx", &from, &to, perms, &offset), 4) << line;
    own.push_back({from, to, perms});
    if (offset == 0 && !have_base) base = from, have_base = true;
  }
  ASSERT_TRUE(have_base) << maps;
  for (uint64_t page = (base + relro) / 4096 * 4096; page < base + relro_end; page += 4096) {
    const Map* m = nullptr;
    for (const Map& o : own)
      if (page >= o.from && page < o.to) m = &o;
    ASSERT_NE(m, nullptr) << "page " << page - base << " unmapped\n" << maps;
    EXPECT_EQ(m->perms.find('w'), std::string::npos) << "page " << page - base << " is " << m->perms << "\n" << maps;
  }
}

}  // namespace

namespace {

// The module finds where its image ends in its own loaded headers; the
// archive straight behind that end (where kivpack cuts a module) is found
// alike in the module as linked, stripped, and stripped of its section
// headers too (no section-header table: the end of its last segment).
TEST(Targets, HostModuleFindsTheArchiveBehindItsImageInEveryForm) {
  testsupport::TempDir dir;
  const std::string stripped = dir / "stripped";
  ASSERT_EQ(system(("strip --strip-all -o '" + stripped + "' '" + testsupport::module_path() + "'").c_str()), 0);
  Bytes no_sections = testsupport::read_file(stripped);
  ASSERT_GE(no_sections.size(), 64u);
  if (no_sections[4] != 2) GTEST_SKIP() << "not a 64-bit module";
  for (size_t at : {size_t{0x28}, size_t{0x3C}, size_t{0x3E}})  // e_shoff, e_shnum, e_shstrndx
    std::fill(no_sections.begin() + static_cast<long>(at),
              no_sections.begin() + static_cast<long>(at) + (at == 0x28 ? 8 : 2), 0);
  auto read_at = [](const void* source, uint64_t offset, void* buf, size_t n) {
    const Bytes& b = *static_cast<const Bytes*>(source);
    if (offset > b.size() || n > b.size() - offset) return false;
    std::copy_n(b.begin() + static_cast<long>(offset), n, static_cast<unsigned char*>(buf));
    return true;
  };
  const int64_t end = elf_image_end(read_at, &no_sections);
  ASSERT_GT(end, 0);
  ASSERT_LT(static_cast<size_t>(end), no_sections.size());
  no_sections.resize(static_cast<size_t>(end));
  testsupport::ArchiveBuilder a;
  a.stored("A.TXT", "a\n").stored("B.TXT", "bb\n");
  const Bytes archive = a.finish();
  std::string want;
  for (const auto& [name, module] :
       std::vector<std::pair<std::string, Bytes>>{{"as linked", testsupport::module_bytes()},
                                                  {"stripped", testsupport::read_file(stripped)},
                                                  {"without section headers", no_sections}}) {
    SCOPED_TRACE(name);
    Bytes all = module;
    all.insert(all.end(), archive.begin(), archive.end());
    const std::string exe = dir / "setup";
    testsupport::write_file(exe, all);
    chmod(exe.c_str(), 0755);
    testsupport::RunOptions o;
    o.args = {"-l"};
    o.no_stdin = true;
    const RunResult r = testsupport::run_program(exe, o);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("     2 files "), std::string::npos) << r.out;
    if (want.empty()) want = r.out;
    EXPECT_EQ(r.out, want);
  }
}

}  // namespace

namespace {

// Every target's module fails a run whose output cannot be written (a
// listing into a full disk), says so on standard error and exits 1.
TEST(Targets, EveryModuleFailsWhenItsOutputCannotBeWritten) {
  int tried = 0;
  for (const Target& t : testsupport::built_targets()) {
    if (!t.missing.empty()) continue;
    SCOPED_TRACE(t.name);
    testsupport::TempDir work;
    testsupport::RunOptions o;
    o.cwd = work.path();
    o.no_stdin = true;
    o.args = {"-c", "exec \"$@\" >/dev/full", "sh"};
    o.args.insert(o.args.end(), t.launcher.begin(), t.launcher.end());
    o.args.push_back(trees().sfx(t.name, false));
    o.args.push_back("-l");
    const RunResult r = testsupport::run_program("/bin/sh", o);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // (Windows' C runtime writes its line end as CR LF.)
    const std::string line = std::string("Can't write standard output!") + (t.windows ? "\r\n" : "\n");
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    tried++;
  }
  EXPECT_GE(tried, 1);
}

}  // namespace

namespace {

// kivpack -m takes a module of any target, an ELF of another architecture
// or a Windows PE file alike, and cuts it at its own image end; a Windows
// program whose name lacks .exe gets a warning, as Windows runs programs by
// that ending.
TEST(Targets, ModuleOfAnyTargetIsCutToItsImage) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "f", std::string("data"));
  int tried = 0;
  for (const Target& t : testsupport::built_targets()) {
    Bytes module = testsupport::read_file(t.module);
    Bytes with_tail = module;
    with_tail.insert(with_tail.end(), 500, 0x60);
    testsupport::write_file(dir / "mod", with_tail);
    for (const std::string out : {"x.exe", "x.run"}) {
      RunResult r = kivtest::kivpack({"-m", dir / "mod", dir / out, dir / "f"});
      EXPECT_EQ(r.exit_code, 0) << t.name << r.err;
      std::string want;
      if (t.windows && out == "x.run") {
        want = "kivpack: warning: '" + (dir / out) + "' is a Windows program but its name does not end in .exe\n";
      }
      want += "kivpack: warning: '" + (dir / "mod") + "' carries 500 bytes behind its image; they are left out\n";
      EXPECT_EQ(r.err, want) << t.name;
      Bytes got = testsupport::read_file(dir / out);
      ASSERT_GT(got.size(), module.size());
      if (t.windows) {
        // kivpack writes a Windows file's own version resource and checksum
        // into the module: the file is the one made from the module alone.
        mkdir((dir / "clean").c_str(), 0755);
        testsupport::write_file(dir / "clean/mod", module);
        RunResult c = kivtest::kivpack({"-q", "-m", dir / "clean/mod", dir / ("clean/" + out), dir / "f"});
        EXPECT_EQ(c.exit_code, 0) << c.err;
        EXPECT_TRUE(got == testsupport::read_file(dir / ("clean/" + out))) << t.name;
      } else {
        EXPECT_TRUE(Bytes(got.begin(), got.begin() + static_cast<long>(module.size())) == module) << t.name;
      }
      EXPECT_EQ(kivtest::parse_archive(got, kivpack::module_image_end(got)).size(), 2u) << t.name;
    }
    tried++;
  }
  EXPECT_GE(tried, 1);
}

}  // namespace

namespace {

// The Windows module runs on a bare system: it names no DLL but the
// system's own (no mingw runtime beside it), and stays small.
TEST(WindowsModule, NamesOnlySystemDllsAndStaysSmall) {
  const Target* t = testsupport::find_target("windows-x86_64");
  if (t == nullptr) GTEST_SKIP() << "no windows-x86_64 module was built";
  std::string cmd = "x86_64-w64-mingw32-objdump -p '" + t->module + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string dump;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) dump.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << cmd;
  std::vector<std::string> dlls;
  for (size_t at = dump.find("DLL Name: "); at != std::string::npos; at = dump.find("DLL Name: ", at + 1)) {
    size_t start = at + 10;
    dlls.push_back(dump.substr(start, dump.find('\n', start) - start));
  }
  EXPECT_EQ(dlls, (std::vector<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
  EXPECT_LE(testsupport::read_file(t->module).size(), 56u * 1024) << "the stripped Windows module";
}

}  // namespace
