// A Unix tree through kivpack and the module, as a user packs and unpacks
// one: programs stay runnable, private files stay private, links and
// folder times survive, and links that would lead out of the destination
// are refused. The same archive with its Unix items damaged, or stripped
// (as a reader that knows nothing of them sees it), still gives every
// file's content back as plain DOS entries.
#include <sys/stat.h>
#include <unistd.h>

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

void set_time_ns(const std::string& path, time_t seconds, long nanos) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The tree: an executable, a private file, a library with its link, a
// folder with an old time and a link to it, and two links that lead out:
// one absolute, one that climbs above the tree.
void make_unix_tree(const std::string& root) {
  make_dir(root);
  make_dir(root + "/lib");
  make_dir(root + "/old");
  write_file(root + "/app", "#!/bin/sh\necho app\n");
  chmod((root + "/app").c_str(), 0755);
  write_file(root + "/secret", "key");
  chmod((root + "/secret").c_str(), 0600);
  write_file(root + "/lib/libfoo.so.1", "library");
  write_file(root + "/old/note.txt", "old note\n");
  ASSERT_EQ(symlink("libfoo.so.1", (root + "/lib/libfoo.so").c_str()), 0);
  ASSERT_EQ(symlink("old", (root + "/docs").c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", (root + "/abs").c_str()), 0);
  ASSERT_EQ(symlink("../../outside", (root + "/esc").c_str()), 0);
  time_t t = 1600000001;  // odd seconds and nanoseconds, which DOS times lose
  for (const char* f :
       {"/app", "/secret", "/lib/libfoo.so.1", "/old/note.txt", "/lib/libfoo.so", "/docs", "/abs", "/esc"}) {
    set_time_ns(root + f, t, 123456789);
    t += 1001;
  }
  set_time_ns(root + "/old", 978310861, 5);  // 2001-01-01, set after what is inside
  set_time_ns(root + "/lib", 1500000003, 0);
  set_time_ns(root, 1400000001, 999999999);
}

testsupport::RunResult run_sfx(const std::string& sfx, const std::vector<std::string>& args, const std::string& cwd) {
  testsupport::RunOptions o;
  o.args = args;
  o.no_stdin = true;
  o.cwd = cwd;
  return testsupport::run_program(sfx, o);
}

// The output from the first entry on (the banner and the archive's date
// come before).
std::string entries_part(const std::string& out) {
  size_t at = out.find("Archive date");
  at = out.find('\n', at);
  return at == std::string::npos ? out : out.substr(at + 1);
}

std::string size_field(long size) {
  char buf[32];
  snprintf(buf, sizeof buf, "%10ld bytes, ", size);
  return buf;
}
std::string pad12(const std::string& s) { return s.size() >= 12 ? s : s + std::string(12 - s.size(), ' '); }
std::string ok(const std::string& path, long size) {
  return "Extracting " + path + "\nUnstoring     " + size_field(size) + "OK   \n";
}
std::string skipped(const std::string& path, const std::string& why) {
  return pad12(path) + " " + why + ", Skipped " + path + "\n";
}
std::string outside(const std::string& path) { return skipped(path, "is outside the destination"); }
std::string counts(int files, int errors) {
  char buf[64];
  snprintf(buf, sizeof buf, " %5d file(s)\n", files);
  std::string s = buf;
  if (errors > 0) {
    snprintf(buf, sizeof buf, "\nFound %5d error(s)!\n", errors);
    s += buf;
  }
  return s;
}

int mode_of_path(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return static_cast<int>(st.st_mode & 07777);
}

bool is_link(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Each header block of the archive from start on, with its items changed
// by edit (which gets each item's content and returns it, or an empty
// vector to drop the item); every CRC is left as it was.
Bytes rewrite_items(const Bytes& in, const std::function<Bytes(Bytes)>& edit) {
  Bytes out;
  size_t p = 0;
  auto u16 = [&](size_t at) { return static_cast<size_t>(in.at(at) | in.at(at + 1) << 8); };
  auto u32 = [&](size_t at) { return static_cast<size_t>(u16(at) | u16(at + 2) << 16); };
  bool main = true;
  for (;;) {
    size_t basic = u16(p + 2);
    if (basic == 0) {
      out.insert(out.end(), in.begin() + static_cast<long>(p), in.begin() + static_cast<long>(p) + 4);
      return out;
    }
    size_t data_size = main ? 0 : u32(p + 4 + 12);
    size_t q = p + 4 + basic + 4;
    out.insert(out.end(), in.begin() + static_cast<long>(p), in.begin() + static_cast<long>(q));
    for (size_t n = u16(q); n != 0; n = u16(q)) {
      Bytes item(in.begin() + static_cast<long>(q) + 2, in.begin() + static_cast<long>(q + 2 + n));
      Bytes crc(in.begin() + static_cast<long>(q + 2 + n), in.begin() + static_cast<long>(q + 6 + n));
      item = edit(item);
      if (!item.empty()) {
        out.push_back(static_cast<uint8_t>(item.size()));
        out.push_back(static_cast<uint8_t>(item.size() >> 8));
        out.insert(out.end(), item.begin(), item.end());
        out.insert(out.end(), crc.begin(), crc.end());
      }
      q += 2 + n + 4;
    }
    out.insert(out.end(), in.begin() + static_cast<long>(q), in.begin() + static_cast<long>(q + 2 + data_size));
    p = q + 2 + data_size;
    main = false;
  }
}

class UnixTree : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("SOURCE_DATE_EPOCH");
    make_dir(dir / "src");
    make_unix_tree(dir / "src/tree");
    // The unsafe links are kept, so that the module is the one to refuse them.
    auto r = kivpack({"-A", "-0", "-q", "--keep-unsafe-links", dir / "tree.kiv", dir / "src/tree"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    archive = read_file(dir / "tree.kiv");
  }
  std::string sfx_of(const Bytes& bytes) { return testsupport::make_sfx(dir / "tree.sfx", bytes); }
  std::string fresh(const std::string& name) {
    make_dir(dir / name);
    return dir / name;
  }
  // The tree as it should come out: the packed one without the two links
  // that lead out.
  void expect_tree_back(const std::string& extracted) {
    std::string want = dir / "want";
    ASSERT_EQ(system(("cp -a '" + dir / "src/tree" + "' '" + want + "'").c_str()), 0);
    unlink((want + "/abs").c_str());
    unlink((want + "/esc").c_str());
    set_time_ns(want, 1400000001, 999999999);
    expect_same_tree(want, extracted);
  }

  TempDir dir;
  Bytes archive;
};

// The main paths: links are made last, after every file and folder; links
// that lead out are refused like a ".." path; folders get their times once
// nothing more is written into them.
TEST_F(UnixTree, ExtractsModesTimesAndLinks) {
  std::string sfx = sfx_of(archive);
  std::string x = fresh("x");
  auto r = run_sfx(sfx, {"-x", "-y", "-i"}, x);
  EXPECT_EQ(entries_part(r.out),
            ok("tree", 0) + ok("tree\\app", 19) + ok("tree\\lib", 0) + ok("tree\\lib\\libfoo.so.1", 7) +
                ok("tree\\old", 0) + ok("tree\\old\\note.txt", 9) + ok("tree\\secret", 3) + outside("tree\\abs") +
                ok("tree\\docs", 3) + outside("tree\\esc") + ok("tree\\lib\\libfoo.so", 11) + counts(9, 2));
  EXPECT_EQ(r.exit_code, 1);
  expect_tree_back(x + "/tree");
  EXPECT_FALSE(testsupport::file_exists(dir / "outside"));

  // The program runs.
  auto app = run_sfx(x + "/tree/app", {}, x);
  EXPECT_EQ(app.out, "app\n");

  // -t reads a link's data like any other entry's; -v shows its target.
  auto t = run_sfx(sfx, {"-t", "-i", "tree\\docs"}, x);
  EXPECT_EQ(entries_part(t.out), "Testing tree\\docs\n" + size_field(3) + "OK   \n" + counts(1, 0));
  auto v = run_sfx(sfx, {"-v", "tree\\lib\\*.*"}, x);
  EXPECT_NE(v.out.find("tree\\lib\\libfoo.so\n-> libfoo.so.1\n11  MS-DOS "), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("tree\\lib\\libfoo.so.1\n11  MS-DOS "), std::string::npos) << v.out;
}

// Over an earlier extraction: -n touches nothing, -u replaces only what is
// older (a link by its own time), and -e makes no links at all.
TEST_F(UnixTree, NewOnlyUpdateAndNoFolders) {
  std::string sfx = sfx_of(archive);
  std::string x = fresh("x");
  ASSERT_EQ(run_sfx(sfx, {"-x", "-y", "-i"}, x).exit_code, 1);
  write_file(x + "/tree/secret", "changed");
  set_time_ns(x + "/tree/app", 1000000000, 0);  // older than the entry
  set_time_ns(x + "/tree/docs", 1000000000, 0);

  auto n = run_sfx(sfx, {"-x", "-n", "-i"}, x);
  std::string all_exist;
  for (const char* p : {"tree", "tree\\app", "tree\\lib", "tree\\lib\\libfoo.so.1", "tree\\old", "tree\\old\\note.txt",
                        "tree\\secret"}) {
    all_exist += skipped(p, "exists");
  }
  EXPECT_EQ(entries_part(n.out), all_exist + outside("tree\\abs") + skipped("tree\\docs", "exists") +
                                     outside("tree\\esc") + skipped("tree\\lib\\libfoo.so", "exists") + counts(0, 2));
  EXPECT_EQ(read_file(x + "/tree/secret"), Bytes({'c', 'h', 'a', 'n', 'g', 'e', 'd'}));

  auto u = run_sfx(sfx, {"-x", "-u", "-y", "-i"}, x);
  EXPECT_EQ(entries_part(u.out), ok("tree", 0) + ok("tree\\app", 19) + ok("tree\\lib", 0) +
                                     skipped("tree\\lib\\libfoo.so.1", "is same or newer") + ok("tree\\old", 0) +
                                     skipped("tree\\old\\note.txt", "is same or newer") +
                                     skipped("tree\\secret", "is same or newer") + outside("tree\\abs") +
                                     ok("tree\\docs", 3) + outside("tree\\esc") +
                                     skipped("tree\\lib\\libfoo.so", "is same or newer") + counts(5, 2));
  write_file(x + "/tree/secret", "key");
  set_time_ns(x + "/tree/secret", 1600000001 + 1001, 123456789);
  expect_tree_back(x + "/tree");

  std::string e = fresh("e");
  auto r = run_sfx(sfx, {"-e", "-y", "-i"}, e);
  auto to = [](const std::string& path, const std::string& name, long size) {
    return "Extracting " + pad12(path) + " to " + name + "\nUnstoring     " + size_field(size) + "OK   \n";
  };
  EXPECT_EQ(entries_part(r.out), ok("tree", 0) + "Skipped tree\\abs\n" + to("tree\\app", "app", 19) +
                                     "Skipped tree\\docs\n" + "Skipped tree\\esc\n" + to("tree\\lib", "lib", 0) +
                                     "Skipped tree\\lib\\libfoo.so\n" + to("tree\\lib\\libfoo.so.1", "libfoo.so.1", 7) +
                                     to("tree\\old", "old", 0) + to("tree\\old\\note.txt", "note.txt", 9) +
                                     to("tree\\secret", "secret", 3) + counts(7, 0));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(testsupport::list_tree(e),
            (std::vector<std::string>{"app", "lib/", "libfoo.so.1", "note.txt", "old/", "secret", "tree/"}));
  EXPECT_EQ(mode_of_path(e + "/app"), 0755 & ~umask_now());
}

// -u compares an entry's own time in seconds with the file's: the time zone
// of the run does not matter (the DOS times are local times), and a file
// one second older is older, though both fall in one two-second DOS step.
TEST_F(UnixTree, UpdateComparesPreciseTimesWhateverTheTimeZone) {
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC0", 1);
  auto r = kivpack({"-A", "-0", "-q", dir / "utc.kiv", dir / "src/tree"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string sfx = sfx_of(read_file(dir / "utc.kiv"));
  std::string x = fresh("x");
  ASSERT_EQ(run_sfx(sfx, {"-x", "-y", "-i"}, x).exit_code, 0);
  set_time_ns(x + "/tree/app", 1600000000, 0);  // the entry has 1600000001.123456789
  setenv("TZ", "EST5", 1);
  auto u = run_sfx(sfx, {"-x", "-u", "-y", "-i", "tree\\*.*"}, x);
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Folders count as older than any entry, as ever.
  EXPECT_EQ(entries_part(u.out), ok("tree\\app", 19) + ok("tree\\lib", 0) + ok("tree\\old", 0) +
                                     skipped("tree\\secret", "is same or newer") +
                                     skipped("tree\\docs", "is same or newer") + counts(3, 0));
}

// A reader that knows nothing of the items sees plain DOS entries: every
// file's content, each link as a small file naming its target, the DOS
// times and default modes. The module does the same with items that fail
// their check, and says so for each entry.
TEST_F(UnixTree, DamagedOrStrippedItemsGivePlainDosEntries) {
  const Bytes stripped = rewrite_items(archive, [](Bytes) { return Bytes{}; });
  const Bytes damaged = rewrite_items(archive, [](Bytes item) {
    item[5] ^= 0x40;  // a mode bit: the CRC no longer holds
    return item;
  });
  const int mask = umask_now();
  const std::string listing = run_sfx(sfx_of(archive), {"-l"}, dir.path()).out;
  for (const Bytes* variant : {&stripped, &damaged}) {
    const bool is_damaged = variant == &damaged;
    SCOPED_TRACE(is_damaged ? "damaged" : "stripped");
    std::string sfx = sfx_of(*variant);
    std::string x = dir / (is_damaged ? "d" : "s");
    make_dir(x);
    auto r = run_sfx(sfx, {"-x", "-y", "-i"}, x);
    std::string want;
    for (const auto& [path, size] : std::vector<std::pair<std::string, long>>{{"tree", 0},
                                                                              {"tree\\abs", 11},
                                                                              {"tree\\app", 19},
                                                                              {"tree\\docs", 3},
                                                                              {"tree\\esc", 13},
                                                                              {"tree\\lib", 0},
                                                                              {"tree\\lib\\libfoo.so", 11},
                                                                              {"tree\\lib\\libfoo.so.1", 7},
                                                                              {"tree\\old", 0},
                                                                              {"tree\\old\\note.txt", 9},
                                                                              {"tree\\secret", 3}}) {
      if (is_damaged) want += "Damaged extended header in " + path + "\n";
      want += ok(path, size);
    }
    EXPECT_EQ(entries_part(r.out), want + counts(11, is_damaged ? 11 : 0));
    EXPECT_EQ(r.exit_code, is_damaged ? 1 : 0);
    // -t says the same of each damaged item; -l shows the listing as ever.
    auto t = run_sfx(sfx, {"-t", "-i", "tree\\app"}, x);
    EXPECT_EQ(entries_part(t.out), std::string(is_damaged ? "Damaged extended header in tree\\app\n" : "") +
                                       "Testing tree\\app\n" + size_field(19) + "OK   \n" +
                                       counts(1, is_damaged ? 1 : 0));
    auto l = run_sfx(sfx, {"-l"}, dir.path());
    EXPECT_EQ(l.out, listing);
    EXPECT_EQ(l.exit_code, 0);
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{{"abs", "/etc/passwd"},
                                                                                     {"esc", "../../outside"},
                                                                                     {"docs", "old"},
                                                                                     {"lib/libfoo.so", "libfoo.so.1"},
                                                                                     {"app", "#!/bin/sh\necho app\n"},
                                                                                     {"secret", "key"}}) {
      std::string path = x + "/tree/" + name;
      EXPECT_FALSE(is_link(path)) << name;
      Bytes b = read_file(path);
      EXPECT_EQ(std::string(b.begin(), b.end()), text) << name;
      EXPECT_EQ(mode_of_path(path), 0666 & ~mask) << name;
      // The DOS time: local time in two-second steps.
      struct stat st {};
      stat(path.c_str(), &st);
      struct stat orig {};
      lstat((dir / "src/tree/" + name).c_str(), &orig);
      EXPECT_EQ(st.st_mtim.tv_sec, orig.st_mtim.tv_sec & ~static_cast<time_t>(1)) << name;
      EXPECT_EQ(st.st_mtim.tv_nsec, 0) << name;
    }
  }
}

}  // namespace
