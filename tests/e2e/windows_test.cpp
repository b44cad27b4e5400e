// What only the Windows module does, run under wine64 as a user would run it:
// names Windows gives a meaning of their own are refused (as names the
// system cannot make: "Can't open", counted as an error), a read-only file
// at the destination is kept, the DOS attributes come through, paths beyond
// the old 260-character limit are written, and arguments keep no character
// that would become a wildcard; names in any script come out as they went
// in. (Ctrl-C during an entry is in the table of every target.)
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>

#include <string>
#include <vector>

#include "kivpack/kivpack_test_util.h"
#include "pack/archive_writer.h"
#include "support/archive_writer.h"
#include "support/targets.h"

namespace {

using testsupport::Bytes;
using testsupport::RunResult;

constexpr uint32_t kTime = (2009u - 1980) << 25 | 4u << 21 | 14u << 16 | 11u << 11 | 33u << 5 | 5u;

struct Item {
  std::string path;
  std::string data;
  uint16_t attributes = 0;
  std::vector<Bytes> extended = {};
};

Bytes archive_of(const std::vector<Item>& items) {
  Bytes out;
  testsupport::ArchiveWriter w(out);
  pack::HeaderFields main;
  main.path = "ARCHIVE.KIV";
  main.timestamp = kTime;
  w.main_header(main);
  for (const Item& i : items) {
    pack::HeaderFields f;
    f.path = i.path;
    f.timestamp = kTime;
    f.attributes = i.attributes;
    f.extended = i.extended;
    w.add_stored(f, Bytes(i.data.begin(), i.data.end()));
  }
  w.end_marker();
  return out;
}

class WindowsOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = testsupport::find_target("windows-x86_64");
    if (target_ == nullptr) GTEST_SKIP() << "no windows-x86_64 module was built";
    if (!target_->missing.empty()) GTEST_SKIP() << target_->missing;
    work_ = dir_ / "work";
    kivtest::make_dir(work_);
  }

  void make(const Bytes& archive) {
    Bytes all = testsupport::read_file(target_->module);
    all.insert(all.end(), archive.begin(), archive.end());
    testsupport::write_file(dir_ / "setup.exe", all);
  }

  RunResult run(const std::vector<std::string>& args) {
    testsupport::RunOptions o;
    o.args = args;
    o.no_stdin = true;
    o.cwd = work_;
    return testsupport::run_on(*target_, dir_ / "setup.exe", o);
  }

  // What the run printed below its frame (banner, own path, date).
  static std::string body(const RunResult& r) {
    size_t at = r.out.find("Archive date      : ");
    return at == std::string::npos ? r.out : r.out.substr(r.out.find('\n', at) + 1);
  }

  const testsupport::Target* target_ = nullptr;
  testsupport::TempDir dir_;
  std::string work_;
};

TEST_F(WindowsOnly, RefusesNamesWindowsGivesAMeaningOfItsOwn) {
  make(archive_of({{"ok.txt", "fine\n"},
                   {"CON", "to the console?\n"},
                   {"sub\\nul.txt", "to nowhere?\n"},
                   {"ok.txt:hidden", "into a stream of ok.txt?\n"},
                   {"trail.", "as 'trail'?\n"},
                   {"\\\\?\\C:\\evil.txt", "anywhere?\n"},
                   {"last.txt", "also fine\n"}}));
  RunResult r = run({"-x", "-y", "-i"});
  EXPECT_EQ(body(r),
            "Extracting ok.txt\nUnstoring              5 bytes, OK   \n"
            "Can't open CON\nSkipped CON\n"
            "Can't open sub\\nul.txt\nSkipped sub\\nul.txt\n"
            "Can't open ok.txt:hidden\nSkipped ok.txt:hidden\n"
            "Can't open trail.\nSkipped trail.\n"
            "Can't make directory ?\\C:\\evil.txt\nCan't open ?\\C:\\evil.txt\nSkipped \\\\?\\C:\\evil.txt\n"
            "Extracting last.txt\nUnstoring             10 bytes, OK   \n"
            "     2 file(s)\n\nFound     5 error(s)!\n");
  EXPECT_EQ(r.exit_code, 1);
  // The folder above nul.txt is an ordinary one; nothing else was made.
  EXPECT_EQ(testsupport::list_tree(work_), (std::vector<std::string>{"last.txt", "ok.txt", "sub/"}));
}

// The rest of the documented reserved names: port 0, and the ports with a
// superscript digit, whether the name is marked UTF-8 or has the digit
// from the OEM code page (0xFD is the superscript 2 in code page 437,
// wine's here). A superscript that is no port digit makes a plain file.
TEST_F(WindowsOnly, RefusesEveryReservedPortName) {
  const Bytes utf8 = pack::unix_item(kiv::kUnixFlagUtf8, 0644, 1700000000, 0);
  make(archive_of({{"COM0", "0\n"},
                   {"lpt0.txt", "0\n"},
                   {"COM\xc2\xb9", "1\n", 0, {utf8}},
                   {"COM\xc2\xb2", "2\n", 0, {utf8}},
                   {"sub\\COM\xc2\xb3", "3\n", 0, {utf8}},
                   {"LPT\xc2\xb3.txt", "3\n", 0, {utf8}},
                   {"COM\xfd", "2\n"},
                   {"COM\xc2\xb4", "plain\n", 0, {utf8}}}));
  RunResult r = run({"-x", "-y", "-i"});
  EXPECT_EQ(body(r),
            "Can't open COM0\nSkipped COM0\n"
            "Can't open lpt0.txt\nSkipped lpt0.txt\n"
            "Can't open COM\xc2\xb9\nSkipped COM\xc2\xb9\n"
            "Can't open COM\xc2\xb2\nSkipped COM\xc2\xb2\n"
            "Can't open sub\\COM\xc2\xb3\nSkipped sub\\COM\xc2\xb3\n"
            "Can't open LPT\xc2\xb3.txt\nSkipped LPT\xc2\xb3.txt\n"
            "Can't open COM\xfd\nSkipped COM\xfd\n"
            "Extracting COM\xc2\xb4\nUnstoring              6 bytes, OK   \n"
            "     1 file(s)\n\nFound     7 error(s)!\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(testsupport::list_tree(work_), (std::vector<std::string>{"COM\xc2\xb4", "sub/"}));
}

// A name the folder cannot hold, a device's or one longer than the file
// system allows (255 characters), is refused before its data, whatever the
// switches: -n does not pass it off as an existing file.
TEST_F(WindowsOnly, ANameTheFolderCannotHoldIsRefusedUnderEverySwitch) {
  const std::string over(256, 'O');
  make(archive_of({{"CON", "to the console?\n"}, {over, "too long\n"}, {"ok.txt", "fine\n"}}));
  RunResult r = run({"-x", "-n", "-i"});
  EXPECT_EQ(
      body(r),
      "Can't open CON\nSkipped CON\nCan't open " + over + "\nSkipped " + over +
          "\nExtracting ok.txt\nUnstoring              5 bytes, OK   \n     1 file(s)\n\nFound     2 error(s)!\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(testsupport::list_tree(work_), std::vector<std::string>{"ok.txt"});
}

// Data that fails its check replaces no file here either; where the name
// was free it is kept and dated a second before its entry.
TEST_F(WindowsOnly, DataThatFailsItsCheckReplacesNoFile) {
  Bytes archive;
  testsupport::ArchiveWriter w(archive);
  pack::HeaderFields main;
  main.path = "ARCHIVE.KIV";
  main.timestamp = kTime;
  w.main_header(main);
  for (const char* name : {"taken.txt", "free.txt"}) {
    pack::HeaderFields f;
    f.path = name;
    f.timestamp = kTime;
    f.original_size = f.compressed_size = 5;
    f.file_crc = 0x12345678;  // not the CRC of "12345"
    w.local_header(f);
    w.data("12345", 5);
  }
  w.end_marker();
  make(archive);
  testsupport::write_file(work_ + "/taken.txt", std::string("the good copy\n"));
  RunResult r = run({"-x", "-y", "-i"});
  EXPECT_EQ(body(r),
            "Extracting taken.txt\nUnstoring              5 bytes, Data error!\n"
            "Extracting free.txt\nUnstoring              5 bytes, Data error!  Kept damaged\n"
            "     1 file(s)\n\nFound     2 error(s)!\n");
  EXPECT_EQ(r.exit_code, 1);
  Bytes kept = testsupport::read_file(work_ + "/taken.txt");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "the good copy\n");
  Bytes damaged = testsupport::read_file(work_ + "/free.txt");
  EXPECT_EQ(std::string(damaged.begin(), damaged.end()), "12345");
  struct tm local {};
  local.tm_year = 2009 - 1900, local.tm_mon = 3, local.tm_mday = 14, local.tm_hour = 11, local.tm_min = 33;
  local.tm_sec = 10, local.tm_isdst = -1;
  struct stat st {};
  ASSERT_EQ(stat((work_ + "/free.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, mktime(&local) - 1);
}

TEST_F(WindowsOnly, AReadOnlyFileAtTheDestinationIsKept) {
  make(archive_of({{"kept.txt", "new contents\n"}}));
  testsupport::write_file(work_ + "/kept.txt", std::string("old\n"));
  chmod((work_ + "/kept.txt").c_str(), 0444);  // what wine shows as FILE_ATTRIBUTE_READONLY
  RunResult r = run({"-x", "-y", "-i"});
  EXPECT_EQ(body(r), "Can't open kept.txt\nSkipped kept.txt\n     0 file(s)\n\nFound     1 error(s)!\n");
  EXPECT_EQ(r.exit_code, 1);
  Bytes kept = testsupport::read_file(work_ + "/kept.txt");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "old\n");
  EXPECT_EQ(testsupport::list_tree(work_), std::vector<std::string>{"kept.txt"});
}

// wine keeps read-only in the file's permission bits and hidden and system
// in the user.DOSATTRIB attribute; both are read back here as Windows sees
// them.
TEST_F(WindowsOnly, DosAttributesComeThrough) {
  make(archive_of({{"plain.txt", "p", 0x00},
                   {"ro.txt", "r", 0x01},
                   {"hidden.txt", "h", 0x02},
                   {"system.txt", "s", 0x04},
                   {"archive.txt", "a", 0x20},
                   {"all.txt", "x", 0x27},
                   {"dirbit.txt", "d", 0x10 | 0x02}}));  // the directory bit is never set on a file
  RunResult r = run({"-x", "-y", "-i"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  auto attributes = [&](const std::string& name) {
    std::string path = work_ + "/" + name;
    unsigned a = 0;
    char value[32] = {};
    ssize_t n = getxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
    if (n > 0) a = static_cast<unsigned>(strtoul(value, nullptr, 0)) & 0x06;
    if (kivtest::is_read_only(path)) a |= 0x01;
    return a;
  };
  const struct {
    const char* name;
    unsigned want;  // read-only, hidden, system
  } cases[] = {{"plain.txt", 0},   {"ro.txt", 0x01},  {"hidden.txt", 0x02}, {"system.txt", 0x04},
               {"archive.txt", 0}, {"all.txt", 0x07}, {"dirbit.txt", 0x02}};
  for (const auto& c : cases) EXPECT_EQ(attributes(c.name), c.want) << c.name;
}

// The module's paths hold 511 characters; Windows' old limit is 260.
TEST_F(WindowsOnly, PathsBeyondTheOldLimitAreWritten) {
  std::string path;
  for (int i = 0; i < 7; i++) path += std::string(50, static_cast<char>('a' + i)) + "\\";
  path += "deep.txt";
  ASSERT_GT(path.size(), 360u);
  make(archive_of({{path, "at the bottom\n"}}));
  RunResult r = run({"-x", "-y", "-i"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::string host = work_ + "/" + path;
  for (char& c : host)
    if (c == '\\') c = '/';
  ASSERT_TRUE(testsupport::file_exists(host)) << r.out;
  Bytes b = testsupport::read_file(host);
  EXPECT_EQ(std::string(b.begin(), b.end()), "at the bottom\n");
}

}  // namespace

namespace {

// An argument comes from the wide command line into the OEM code page; a
// character that page lacks must not turn into a wildcard: "ж.txt" would
// otherwise be "?.txt" and select a.txt and b.txt. The line that names it
// shows it as typed.
TEST_F(WindowsOnly, ACharacterTheCodePageLacksSelectsNothing) {
  make(archive_of({{"a.txt", "a\n"}, {"b.txt", "b\n"}}));
  RunResult r = run({"-x", "-y", "-i", "\xd0\xb6.txt"});
  EXPECT_EQ(body(r), "     0 file(s)\nNo entry selected by \xd0\xb6.txt\n\nFound     1 error(s)!\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(testsupport::list_tree(work_), std::vector<std::string>{});
}

}  // namespace

namespace {

// The entry's attributes go on the temporary file before it is placed. When
// a file appears at the name meanwhile and -n keeps it, the temporary file
// must still go, read-only as it already is.
TEST_F(WindowsOnly, AReadOnlyTemporaryFileGoesWhenItIsNotPlaced) {
  make(archive_of({{"ro.txt", std::string(300000, 'r'), 0x01}}));
  testsupport::RunOptions o;
  o.args = {"-x", "-n"};
  o.no_stdin = true;
  o.cwd = work_;
  o.hold_until = [&] { return testsupport::list_tree(work_).size() == 1; };  // the temporary file
  o.on_hold = [&] { testsupport::write_file(work_ + "/ro.txt", std::string("theirs\n")); };
  RunResult r = testsupport::run_on(*target_, dir_ / "setup.exe", o);
  EXPECT_NE(r.out.find("ro.txt       exists, Skipped ro.txt\n"), std::string::npos) << r.out;
  EXPECT_EQ(testsupport::list_tree(work_), std::vector<std::string>{"ro.txt"});
  Bytes kept = testsupport::read_file(work_ + "/ro.txt");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "theirs\n");
}

}  // namespace

namespace {

// Wine keeps Windows names in UTF-8 on the Linux side, so what is read
// back there is what Windows made.
const std::string kGruesse = "Gr\303\274\303\237e.txt";
const std::string kData = "\xd0\xb4\xd0\xb0\xd0\xbd\xd0\xbd\xd1\x8b\xd0\xb5";  // данные
const std::string kFile = "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.txt";              // файл.txt
const std::string kJapan = "\xe6\x97\xa5\xe6\x9c\xac.txt";                     // 日本.txt

// A tree packed by kivpack on Linux (names in UTF-8, marked so) comes out
// under the same names, and the module says them as the host's module
// does: the same bytes, whatever the script.
TEST_F(WindowsOnly, NamesInAnyScriptComeOutAsTheyWentIn) {
  std::string in = dir_ / "in";
  kivtest::make_dir(in);
  kivtest::make_dir(in + "/" + kData);
  testsupport::write_file(in + "/" + kGruesse, std::string("gr\n"));
  testsupport::write_file(in + "/" + kData + "/" + kFile, std::string("data\n"));
  testsupport::write_file(in + "/" + kJapan, std::string("jp\n"));
  testsupport::write_file(in + "/plain.txt", std::string("plain\n"));
  const testsupport::Target& host = testsupport::built_targets().front();
  for (const testsupport::Target* t : {target_, &host}) {
    RunResult made = kivtest::kivpack({"-q", "--target", t->name, dir_ / (t->name + ".exe"), in + "/."});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  auto run_as = [&](const testsupport::Target& t, const std::vector<std::string>& args) {
    testsupport::RunOptions o;
    o.args = args;
    o.no_stdin = true;
    o.cwd = work_;
    return testsupport::run_on(t, dir_ / (t.name + ".exe"), o);
  };

  RunResult r = run_as(*target_, {"-x", "-y", "-i"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(testsupport::list_tree(work_),
            (std::vector<std::string>{kGruesse, "plain.txt", kData + "/", kData + "/" + kFile, kJapan}));
  Bytes got = testsupport::read_file(work_ + "/" + kData + "/" + kFile);
  EXPECT_EQ(std::string(got.begin(), got.end()), "data\n");
  // A destination typed in a script the OEM code page lacks is made as typed
  // (upper-cased in ASCII), with the entry's UTF-8 name below it.
  const std::string japan = kJapan.substr(0, kJapan.size() - 4);  // without ".txt"
  r = run_as(*target_, {"-x", "-y", "ziel-" + japan + "\\", "gr*.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  got = testsupport::read_file(work_ + "/ZIEL-" + japan + "/" + kGruesse);
  EXPECT_EQ(std::string(got.begin(), got.end()), "gr\n");
  // Specifications select among such names as among any others, in ASCII
  // or not.
  RunResult there = run_as(host, {"-v", "gr*.txt", kData + "\\*.*"});
  RunResult here = run_as(*target_, {"-v", "gr*.txt", kData + "\\*.*"});
  EXPECT_NE(body(here).find(kGruesse), std::string::npos) << here.out;
  EXPECT_NE(body(here).find(kData + "\\" + kFile + "\n"), std::string::npos) << here.out;
  EXPECT_NE(body(here).find("     2 files"), std::string::npos) << here.out;
  EXPECT_EQ(body(here), body(there));
}

// Names not marked as UTF-8 are read in the OEM code page (437 under wine
// here), as DOS wrote them (what the run shows of them passes the terminal
// filter as everywhere), so are those of an entry whose item is damaged;
// a marked name that is no UTF-8 (a stray byte, an overlong form that could
// hide a separator) makes no name at all and is refused as one the system
// cannot make.
TEST_F(WindowsOnly, NamesAreReadAsTheirItemSays) {
  const Bytes utf8 = pack::unix_item(kiv::kUnixFlagUtf8, 0644, 1700000000, 0);
  const Bytes damaged = {'V', 'U', 'n', 'x', kiv::kUnixFlagUtf8};
  make(archive_of({{"\201ber.txt", "oem\n"},
                   {"\xc3\xbc.txt", "utf8\n", 0, {utf8}},
                   {"bad\xff.txt", "bad\n", 0, {utf8}},
                   {"over\300\257x.txt", "over\n", 0, {utf8}},
                   {"dmg\xc3\xbc.txt", "damaged\n", 0, {damaged}}}));
  RunResult r = run({"-x", "-y", "-i"});
  EXPECT_EQ(body(r),
            "Extracting ?ber.txt\nUnstoring              4 bytes, OK   \n"
            "Extracting \xc3\xbc.txt\nUnstoring              5 bytes, OK   \n"
            "Can't open bad\xff.txt\nSkipped bad\xff.txt\n"
            "Can't open over\300\257x.txt\nSkipped over\300\257x.txt\n"
            "Extracting dmg\xc3\xbc.txt\nUnstoring              8 bytes, OK   \n"
            "     3 file(s)\n\nFound     2 error(s)!\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(testsupport::list_tree(work_),
            (std::vector<std::string>{"dmg\xe2\x94\x9c\xe2\x95\x9d.txt", "\xc3\xbc.txt", "\303\274ber.txt"}));
}

}  // namespace

namespace {

// What a run prints on a terminal: the module under wine64 with a pty as its
// standard streams, which wine makes a Windows console of (and renders in
// UTF-8 on the pty, with escape sequences of its own between the lines).
std::string run_on_console(const testsupport::Target& t, const std::string& exe, const std::string& cwd,
                           const std::vector<std::string>& args) {
  std::vector<std::string> argv = t.launcher;
  argv.push_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());
  int fd = -1;
  pid_t pid = forkpty(&fd, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> a;
    for (std::string& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    if (chdir(cwd.c_str()) == 0) execv(a[0], a.data());
    _exit(127);
  }
  std::string out;
  if (pid < 0) return out;
  // Read until the run has ended and nothing more is waiting: a wine server
  // started by the run may hold the terminal open for seconds after it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool ended = false;
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      break;
    }
    const int ready = poll(&p, 1, ended ? 500 : 50);
    if (ready <= 0) {
      if (ended) break;
      ended = waitpid(pid, nullptr, WNOHANG) == pid;
      continue;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;  // EIO once every holder of the terminal is gone
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!ended) waitpid(pid, nullptr, 0);
  // Wine's escape sequences (cursor moves and the like) aside.
  std::string text;
  for (size_t i = 0; i < out.size(); i++) {
    if (out[i] == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
      i += 2;
      while (i < out.size() && !(out[i] >= '@' && out[i] <= '~')) i++;
    } else {
      text += out[i];
    }
  }
  return text;
}

// On a console the names are shown as characters whatever the script:
// marked names read as UTF-8, the others in the OEM code page (0xE1 is
// "ß" in code page 437, 0xA4 "ñ"), not as the raw bytes in one code page,
// even where one line holds both kinds (the destination as typed, in the
// OEM code page, before an entry's UTF-8 name).
TEST_F(WindowsOnly, AConsoleShowsNamesInAnyScript) {
  const Bytes utf8 = pack::unix_item(kiv::kUnixFlagUtf8, 0644, 1700000000, 0);
  make(archive_of({{kGruesse, "gr\n", 0, {utf8}},
                   {kData + "\\" + kFile, "data\n", 0, {utf8}},
                   {kJapan, "jp\n", 0, {utf8}},
                   {"Stra\341e.txt", "oem\n"}}));
  EXPECT_EQ(run({"-t"}).exit_code, 0);  // and wine is set up for this process, as by every run
  const std::string shown = run_on_console(*target_, dir_ / "setup.exe", work_, {"-x", "-y", "a\xc3\xb1o\\"});
  const std::string to = "A\xc3\xb1O\\";
  for (const std::string& name : {kGruesse, kData + "\\" + kFile, kJapan, std::string("Stra\303\237e.txt")}) {
    EXPECT_NE(shown.find("Extracting " + name + " "), std::string::npos) << name << " in:\n" << shown;
    EXPECT_NE(shown.find(" to " + to + name + "\r"), std::string::npos) << name << " in:\n" << shown;
  }
  EXPECT_NE(shown.find("     4 file(s)"), std::string::npos) << shown;
  EXPECT_EQ(testsupport::list_tree(work_).size(), 6u);
}

}  // namespace
