// Runs that the world cuts short: a destination that may not be written, a
// disk that fills up in the middle of an entry, and SIGINT or SIGTERM in
// the middle of a stored or a compressed entry, at the
// "Overwrite? " and "Continue extraction? " queries, and in a quiet run.
// Each ends with its own message and exit code 1, leaves no partial or
// temporary file, and leaves a file that was there before as it was.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/faults_fixture.h"
#include "support/bit_writer.h"

namespace faults_e2e {
namespace {

using extract_e2e::count_line;
using extract_e2e::errors_line;
using extract_e2e::extracting;
using extract_e2e::size_field;
using Files = std::vector<std::string>;

// A compressed stream that costs almost nothing to store: blocks of 65,536
// copies of a 256-byte match at distance 0, every code in its single-code
// form, so no symbol takes a bit. 32 blocks decode to 512 MiB of zeros, far
// more than a run can write before the signal that ends it arrives.
Bytes zero_run_stream(int blocks) {
  testsupport::BitWriter w;
  for (int b = 0; b < blocks; b++) {
    w.put(0, 16);                // 65,536 symbols
    w.put(0, 5), w.put(0, 5);    // code-length code: single symbol 0
    w.put(0, 9), w.put(509, 9);  // main code: single symbol 509, a match of 256
    w.put(0, 5), w.put(0, 5);    // distance code: single symbol 0
  }
  return w.bytes();
}

constexpr int kZeroRunBlocks = 32;
constexpr uint32_t kZeroRunSize = kZeroRunBlocks * 65536u * 256u;

Bytes large_zero_entry_archive(const std::string& path) {
  ArchiveBuilder a;
  pack::HeaderFields f = entry_fields(path);
  f.method = kiv::kMethodCompressed;
  Bytes stream = zero_run_stream(kZeroRunBlocks);
  f.compressed_size = static_cast<uint32_t>(stream.size());
  f.original_size = kZeroRunSize;
  f.file_crc = 0;  // never reached
  a.raw(f, stream).stored("NEXT.TXT", "never reached");
  return a.finish();
}

// Runs the module with standard input open but silent for `seconds`, so a
// query waits for an answer until the signal comes: bash replaces itself by
// the module, whose input is a pipe from sleep.
testsupport::RunResult run_waiting_for_input(const SfxRun& s, const std::vector<std::string>& args, int sig,
                                             const std::string& after) {
  testsupport::RunOptions o;
  o.args = {"-c", "exec \"$0\" \"$@\" < <(exec sleep 20 2>/dev/null)", s.root() + "/bin/setup"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.cwd = s.work();
  o.signal_number = sig;
  o.signal_after = after;
  o.timeout_seconds = 60;
  return testsupport::run_program("/bin/bash", o);
}

bool ends_with_break(const testsupport::RunResult& r) { return ends_with(r.out, "\nBreak signaled!\n"); }

// A destination that may not be written takes nothing: every file entry
// fails to open and is counted, the directory entry fails to be made and
// is counted too, and the run ends with the count. The superuser is not
// bound by permissions, so then the module runs as nobody.
TEST(FaultsInterrupt, ReadOnlyDestination) {
  ArchiveBuilder b;
  b.stored("A.TXT", "alpha\n");
  b.directory("SUB");
  SfxRun s(b.finish());
  mkdir(s.at("out").c_str(), 0755);
  testsupport::write_file(s.at("out/KEEP.TXT"), std::string("kept"));
  chmod(s.at("out").c_str(), 0555);
  for (const std::string& d : {s.root(), s.root() + "/bin", s.work()}) chmod(d.c_str(), 0755);

  testsupport::RunOptions o;
  o.args = {"-x", "-y", "-i", "out/"};
  o.cwd = s.work();
  o.no_stdin = true;
  std::string exe = s.root() + "/bin/setup";
  if (geteuid() == 0) {
    o.args.insert(o.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", exe});
    exe = "/usr/bin/setpriv";
  }
  testsupport::RunResult r = testsupport::run_program(exe, o);
  chmod(s.at("out").c_str(), 0755);
  EXPECT_EQ(r.out, s.head() + "Can't open out\\A.TXT\nSkipped A.TXT\n" +
                       "Can't make directory out\\SUB\nSkipped SUB\n" + count_line(0) + errors_line(2));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(s.files(), (Files{"out/", "out/KEEP.TXT"}));
  EXPECT_EQ(s.outside(), (Files{"bin/", "bin/setup"}));
}

// The disk fills up (a file-size limit below the entry's size) part of the
// way through an entry, over a new file and over an existing one. A text
// entry goes through a buffer, so its failure may show only when the file
// is flushed; it must still come before the verdict.
TEST(FaultsInterrupt, WriteFailureLeavesNoPartialFile) {
  struct Case {
    const char* name;
    bool compressed;
    int file_type;
    size_t size;
    long long limit;
  };
  const Case cases[] = {
      {"BIG.BIN", false, kiv::kTypeBinary, 200000, 100000}, {"SMALL.BIN", false, kiv::kTypeBinary, 3000, 1000},
      {"SMALL.TXT", false, kiv::kTypeText, 3000, 1000},     {"BIG.TXT", false, kiv::kTypeText, 100000, 50000},
      {"DATA.BIN", true, kiv::kTypeBinary, 400000, 150000}, {"DATA.TXT", true, kiv::kTypeText, 100000, 50000},
  };
  for (const Case& c : cases) {
    const Bytes content = sample(c.size, 7);
    ArchiveBuilder b;
    pack::HeaderFields f = entry_fields(c.name);
    f.file_type = static_cast<uint8_t>(c.file_type);
    if (c.compressed) {
      f.method = kiv::kMethodCompressed;
      Bytes packed = pack::compress(content.data(), content.size(), 5);
      f.compressed_size = static_cast<uint32_t>(packed.size());
      f.original_size = static_cast<uint32_t>(content.size());
      f.file_crc = pack::crc32_of(content.data(), content.size());
      b.raw(f, packed);
    } else {
      b.stored(f, content);
    }
    b.stored("NEXT.TXT", "never reached");
    SfxRun s(b.finish());
    for (bool existing : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (existing ? ", over an existing file" : ""));
      if (existing) testsupport::write_file(s.at(c.name), std::string("the file as it was"));
      testsupport::RunResult r = s.run({"-x", "-y", "-i"}, "", c.limit);
      EXPECT_EQ(r.out, s.head() + extracting(c.name) + (c.compressed ? "Uncompressing " : "Unstoring     ") +
                           size_field(static_cast<long>(c.size)) + "\nCan't write file!  Disk full?\n");
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.term_signal, 0);
      EXPECT_EQ(s.files(), existing ? Files{c.name} : Files{});
      if (existing) {
        EXPECT_EQ(extract_e2e::text_of(s.at(c.name)), "the file as it was");
      }
    }
  }
}

// A break in the middle of a large entry, stored or compressed, ends the run
// at once, within a window or so; the clean-up removes what was written of
// it and leaves an existing file alone. The compressed entry is the
// 512 MiB of zeros that a few hundred bytes make; a stored one has to be
// large in the file itself, so that the run is still copying when the
// signal comes.
TEST(FaultsInterrupt, BreakDuringAnEntry) {
  const uint32_t stored_size = 64u << 20;
  Bytes stored_content(stored_size);
  for (size_t i = 0; i < stored_content.size(); i++) stored_content[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  ArchiveBuilder stored_archive;
  stored_archive.stored(entry_fields("BIG.BIN"), stored_content).stored("NEXT.TXT", "never reached");
  stored_content = Bytes();
  const struct {
    const char* name;
    const char* action;
    uint32_t size;
    Bytes archive;
  } cases[] = {
      {"BIG.BIN", "Unstoring     ", stored_size, stored_archive.finish()},
      {"ZEROS.BIN", "Uncompressing ", kZeroRunSize, large_zero_entry_archive("ZEROS.BIN")},
  };
  for (const auto& c : cases) {
    SfxRun s(c.archive);
    for (int sig : {SIGINT, SIGTERM}) {
      for (bool existing : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (sig == SIGINT ? " SIGINT" : " SIGTERM") +
                     (existing ? ", over an existing file" : ""));
        testsupport::RunOptions o;
        o.args = {"-x", "-y"};
        o.signal_number = sig;
        o.signal_after = "bytes,    0%";
        testsupport::RunResult r = testsupport::run_until_broken([&] {
          remove(s.at(c.name).c_str());
          remove(s.at("NEXT.TXT").c_str());
          if (existing) testsupport::write_file(s.at(c.name), std::string("the file as it was"));
          return s.run_with(o);
        });
        const std::string start =
            s.head() + extracting(c.name) + c.action + size_field(static_cast<long>(c.size)) + "   0%\b\b\b\b\b";
        EXPECT_EQ(r.out.substr(0, start.size()), start);
        EXPECT_TRUE(ends_with_break(r)) << r.out.substr(r.out.size() > 100 ? r.out.size() - 100 : 0);
        EXPECT_EQ(r.out.find("OK"), std::string::npos);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(s.files(), existing ? Files{c.name} : Files{});
        if (existing) {
          EXPECT_EQ(extract_e2e::text_of(s.at(c.name)), "the file as it was");
          remove(s.at(c.name).c_str());
        }
      }
    }
  }
}

// With -qy every message goes to the null device, the break's among them;
// the run still ends with exit code 1 and cleans up. Nothing is printed to
// wait for, so the signal goes once the output file has appeared.
TEST(FaultsInterrupt, BreakInQuietRun) {
  SfxRun s(large_zero_entry_archive("ZEROS.BIN"));
  const std::string out_path = s.root() + "/stdout";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(s.work().c_str()) != 0) _exit(127);
    freopen("/dev/null", "r", stdin);
    freopen(out_path.c_str(), "w", stdout);
    signal(SIGTERM, SIG_DFL);
    execl((s.root() + "/bin/setup").c_str(), "setup", "-x", "-qy", static_cast<char*>(nullptr));
    _exit(127);
  }
  bool appeared = false;
  for (int i = 0; i < 20000 && !appeared; i++) {
    appeared = !s.files().empty();
    if (!appeared) usleep(100);
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(appeared);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(extract_e2e::text_of(out_path), "");
  EXPECT_EQ(s.files(), Files{});
}

// A break while a query waits for its answer: nothing of the entry has been
// written, and the existing file stays as it was.
TEST(FaultsInterrupt, BreakAtQueries) {
  ArchiveBuilder b;
  b.stored("A.TXT", "new content\n");
  SfxRun s(b.finish());
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    testsupport::write_file(s.at("A.TXT"), std::string("the file as it was"));
    extract_e2e::set_mtime(s.at("A.TXT"), extract_e2e::pack_time(2001, 1, 1, 0, 0, 0));
    testsupport::RunResult r = run_waiting_for_input(s, {"-x"}, sig, "Overwrite? ");
    EXPECT_EQ(r.out, s.head() + "A.TXT        exists, Overwrite? \nBreak signaled!\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(s.files(), Files{"A.TXT"});
    EXPECT_EQ(extract_e2e::text_of(s.at("A.TXT")), "the file as it was");

    remove(s.at("A.TXT").c_str());
    r = run_waiting_for_input(s, {}, sig, "Continue extraction? ");
    EXPECT_EQ(r.out, s.head() + "Continue extraction? \nBreak signaled!\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(s.files(), Files{});
  }
}

}  // namespace
}  // namespace faults_e2e
