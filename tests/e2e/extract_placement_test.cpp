// How an extracted file is put in place when someone else can write the
// destination: links standing below it before the run, a file appearing
// under the destination name while the entry is being written, the placed
// file swapped for a link, folders made by another run at the same moment.
// Nothing may be written, made or changed outside the destination, nothing
// judged absent may be replaced, and the data is never readable by others
// before it is complete. The races are made to come out the losing way
// every time: the module is held at its first output flush (when its
// temporary file exists) while the test changes the destination, or the
// race shim does the other process's part at the worst moment.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "e2e/extract_fixture.h"

namespace extract_e2e {
namespace {

using Files = std::vector<std::string>;

bool is_link(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The name of the temporary file in folder, or "" when there is none.
std::string temporary_in(const std::string& folder) {
  std::string found;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).rfind(".vuvodo-", 0) == 0) found = folder + "/" + e->d_name;
    }
    closedir(d);
  }
  return found;
}

// The environment that loads the race shim with one of its races on.
std::vector<std::string> race_env(const std::string& race) {
  const char* asan = getenv("ASAN_OPTIONS");
  return {std::string("LD_PRELOAD=") + VUVODO_RACE_SHIM, race,
          std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
}

std::string refused(const std::string& path) {
  return pad12(path) + " is outside the destination, Skipped " + path + "\n";
}

// Links below the destination lead out of it; none may be written through,
// whatever the command. The destination as the user typed it may be a link.
TEST(Placement, NothingIsWrittenThroughLinksBelowTheDestination) {
  constexpr uint32_t newer = pack_time(2020, 1, 1, 0, 0, 0);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // in work/: name -> target
    std::function<void(ArchiveBuilder&)> entries;
    std::vector<std::string> args;
    std::string out;  // after the head
    std::string outside_text = "outside";
    std::function<void(const SfxRun&)> check = nullptr;
  };
  const Case cases[] = {
      {"-x: a link where a stored folder goes",
       {{"DIR", "../outside"}},
       [](ArchiveBuilder& a) { a.directory("DIR").stored("DIR\\A.TXT", "new"); },
       {"-x", "-y"},
       refused("DIR") + refused("DIR\\A.TXT") + count_line(0) + errors_line(2)},
      {"-x: a link where a parent of a stored folder goes",
       {{"DIR", "../outside"}},
       [](ArchiveBuilder& a) { a.directory("DIR\\SUB").stored("DIR\\SUB\\B.TXT", "new"); },
       {"-x", "-y"},
       refused("DIR\\SUB") + refused("DIR\\SUB\\B.TXT") + count_line(0) + errors_line(2)},
      {"-n: a new file behind a link",
       {{"DIR", "../outside"}},
       [](ArchiveBuilder& a) { a.stored("DIR\\NEW.TXT", "new"); },
       {"-x", "-n"},
       refused("DIR\\NEW.TXT") + count_line(0) + errors_line(1)},
      {"-u: a newer entry for a file behind a link",
       {{"DIR", "../outside"}},
       [](ArchiveBuilder& a) { a.stored(entry_fields("DIR\\A.TXT", newer), bytes_of("new")); },
       {"-x", "-u", "-y"},
       refused("DIR\\A.TXT") + count_line(0) + errors_line(1)},
      {"-f: freshening a file behind a link",
       {{"DIR", "../outside"}},
       [](ArchiveBuilder& a) { a.stored(entry_fields("DIR\\A.TXT", newer), bytes_of("new")); },
       {"-x", "-f", "-y"},
       refused("DIR\\A.TXT") + count_line(0) + errors_line(1)},
      {"-e: a link where the file goes is replaced, not written through",
       {{"A.TXT", "../outside/A.TXT"}},
       [](ArchiveBuilder& a) { a.stored("DIR\\A.TXT", "new"); },
       {"-e", "-y"},
       extracting("DIR\\A.TXT", "A.TXT") + unstoring_ok(3) + count_line(1),
       "outside",
       [](const SfxRun& s) {
         EXPECT_FALSE(is_link(s.at("A.TXT")));
         EXPECT_EQ(text_of(s.at("A.TXT")), "new");
       }},
      {"-n: a link to nothing counts as existing",
       {{"NEW.TXT", "../outside/NEW.TXT"}},
       [](ArchiveBuilder& a) { a.stored("NEW.TXT", "new"); },
       {"-x", "-n"},
       "NEW.TXT      exists, Skipped NEW.TXT\n" + count_line(0),
       "outside",
       [](const SfxRun& s) { EXPECT_TRUE(is_link(s.at("NEW.TXT"))); }},
      {"-x: the destination typed by the user may be a link",
       {{"out", "../outside"}},
       [](ArchiveBuilder& a) { a.stored("A.TXT", "new"); },
       {"-x", "-y", "out/"},
       extracting("A.TXT", "out\\A.TXT") + unstoring_ok(3) + count_line(1),
       "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveBuilder a;
    c.entries(a);
    SfxRun s(a.finish());
    const std::string outside = s.root() + "/outside";
    mkdir(outside.c_str(), 0755);
    testsupport::write_file(outside + "/A.TXT", std::string("outside"));
    set_mtime(outside + "/A.TXT", pack_time(2000, 1, 1, 0, 0, 0));
    for (const auto& [name, target] : c.links) ASSERT_EQ(symlink(target.c_str(), s.at(name).c_str()), 0);
    std::vector<std::string> args = c.args;
    args.push_back("-i");
    auto r = s.run(args);
    EXPECT_EQ(r.out, s.head() + c.out);
    EXPECT_EQ(testsupport::list_tree(outside), Files{"A.TXT"});
    EXPECT_EQ(text_of(outside + "/A.TXT"), c.outside_text);
    if (c.check) c.check(s);
  }
}

// A file that appears under a destination judged free while the entry is
// being written is never replaced unasked: the entry is decided on again
// as if the file had been there from the start. Meanwhile the temporary
// file is private.
TEST(Placement, AFileAppearingWhileTheEntryIsWrittenIsJudgedAsExisting) {
  const std::string progress = "   0%\b\b\b\b\b 100%\b\b\b\b\b";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string (*end_of_line)(const std::string& name);
    std::string count;
    std::string left;  // BIG.TXT afterwards
  };
  const Case cases[] = {
      {{"-x", "-n"},
       "",
       [](const std::string& n) { return pad12(n) + " exists, Skipped " + n + "\n"; },
       count_line(0),
       "theirs"},
      {{"-x", "-u", "-y"},
       "",
       [](const std::string& n) { return pad12(n) + " is same or newer, Skipped " + n + "\n"; },
       count_line(0),
       "theirs"},
      {{"-x"},
       "n\n",
       [](const std::string& n) { return pad12(n) + " is same or newer, Overwrite? Skipped " + n + "\n"; },
       count_line(0),
       "theirs"},
      {{"-x"},
       "y\n",
       [](const std::string& n) { return pad12(n) + " is same or newer, Overwrite? OK   \n"; },
       count_line(1),
       "new data"},
      {{"-x", "-y"}, "", [](const std::string&) { return std::string("OK   \n"); }, count_line(1), "new data"},
  };
  // In a folder that was there, and in one that the run makes on the way,
  // where the name is not looked up before the file is made: the folder was
  // new and empty.
  for (const std::string folder : {"", "NEW"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(folder + ": " + c.args.back() + " " + c.input);
      const std::string stored = folder.empty() ? "BIG.TXT" : folder + "\\BIG.TXT";
      const std::string host = folder.empty() ? "BIG.TXT" : folder + "/BIG.TXT";
      ArchiveBuilder a;
      a.stored(stored, "new data");
      SfxRun s(a.finish());
      testsupport::RunOptions o;
      o.args = c.args;
      o.input = c.input;
      mode_t temporary_mode = 0;
      const std::string holder = folder.empty() ? s.work() : s.at(folder);
      o.hold_until = [&] { return !temporary_in(holder).empty(); };
      o.on_hold = [&] {
        temporary_mode = mode_of(temporary_in(holder));
        testsupport::write_file(s.at(host), std::string("theirs"));
      };
      auto r = s.run_with(o);
      EXPECT_EQ(r.out, s.head() + extracting(stored) + "Unstoring     " + size_field(8) + progress +
                           c.end_of_line(stored) + c.count);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(temporary_mode, 0600u);
      EXPECT_EQ(text_of(s.at(host)), c.left);
      EXPECT_EQ(s.files(), (folder.empty() ? Files{"BIG.TXT"} : Files{"NEW/", "NEW/BIG.TXT"}));
    }
  }
}

// Whoever may write the destination folder can swap the placed file for a
// link at once; the read-only bit and the date-time are on the file before
// it is placed, so nothing reaches the link's target.
TEST(Placement, AttributesAreSetBeforeTheFileIsPlaced) {
  ArchiveBuilder a;
  pack::HeaderFields ro = entry_fields("RO.TXT");
  ro.attributes = kiv::kAttrReadOnly;
  a.stored(ro, bytes_of("read only"));
  SfxRun s(a.finish());
  const std::string victim = s.root() + "/victim";
  testsupport::write_file(victim, std::string("victim"));
  chmod(victim.c_str(), 0644);
  const time_t victim_time = mtime_of(victim);
  testsupport::RunOptions o;
  o.args = {"-x", "-i", "-y"};
  o.env = race_env("VUVODO_RACE_SWAP=" + victim);
  auto r = s.run_with(o);
  EXPECT_EQ(r.out, s.head() + extracting("RO.TXT") + unstoring_ok(9) + count_line(1));
  EXPECT_TRUE(is_link(s.at("RO.TXT")));  // the shim did its part
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_EQ(mtime_of(victim), victim_time);

  // Without the swap the file itself carries both.
  SfxRun plain(a.finish());
  r = plain.run({"-x", "-i", "-y"});
  EXPECT_EQ(mode_of(plain.at("RO.TXT")), created_mode() & 0555);
  EXPECT_EQ(mtime_of(plain.at("RO.TXT")), time_of_packed(kEntryTime));
}

// Two runs extracting into one destination make the same folders: a folder
// that the other run made first is as good as one made here.
TEST(Placement, AFolderMadeMeanwhileBySomeoneElseCounts) {
  ArchiveBuilder a;
  a.stored("A\\B\\C.TXT", "c").directory("D\\E").stored("D\\E\\F.TXT", "f");
  SfxRun s(a.finish());
  testsupport::RunOptions o;
  o.args = {"-x", "-i", "-y"};
  o.env = race_env("VUVODO_RACE_MKDIR=1");
  auto r = s.run_with(o);
  EXPECT_EQ(r.out, s.head() + extracting("A\\B\\C.TXT") + unstoring_ok(1) + extracting("D\\E") + unstoring_ok(0) +
                       extracting("D\\E\\F.TXT") + unstoring_ok(1) + count_line(3));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(s.files(), (Files{"A/", "A/B/", "A/B/C.TXT", "D/", "D/E/", "D/E/F.TXT"}));
}

// Every stored path the builder accepts (up to 511 characters) is placed,
// however long its folder part: the temporary name is made in the folder
// itself, not beside the whole path.
TEST(Placement, LongestPathsArePlaced) {
  for (size_t folder_length : {505u, 509u}) {
    SCOPED_TRACE(folder_length);
    const std::string folder =
        std::string(250, 'D') + "\\" + std::string(250, 'E') + "\\" + std::string(folder_length - 502, 'F');
    const std::string path = folder + "\\" + std::string(510 - folder_length, 'N');
    ASSERT_EQ(path.size(), 511u);
    ArchiveBuilder a;
    a.stored(path, "deep");
    SfxRun s(a.finish());
    auto r = s.run({"-x", "-i", "-y"});
    EXPECT_EQ(r.out, s.head() + extracting(path) + unstoring_ok(4) + count_line(1));
    std::string host = path;
    for (char& ch : host)
      if (ch == '\\') ch = '/';
    EXPECT_EQ(text_of(s.at(host)), "deep");
  }
}

// A file entry whose destination is a folder, however the path names it,
// is refused before it is announced; its line never says OK.
TEST(Placement, AFolderAtTheDestinationIsFoundOutFirst) {
  struct Case {
    std::string path;
    bool folder_first;  // DIR exists before the run
  };
  const Case cases[] = {{"DIR\\.", false}, {"DIR\\.", true}, {"DIR\\", true}, {"DIR\\.\\.", false}, {"LINKD", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.folder_first ? " (made)" : ""));
    ArchiveBuilder a;
    a.stored(c.path, "data").stored("OK.TXT", "ok");
    SfxRun s(a.finish());
    if (c.folder_first) mkdir(s.at("DIR").c_str(), 0755);
    symlink("DIR", s.at("LINKD").c_str());
    auto r = s.run({"-x", "-i", "-y"});
    EXPECT_EQ(r.out, s.head() + "Can't open " + c.path + "\nSkipped " + c.path + "\n" + extracting("OK.TXT") +
                         unstoring_ok(2) + count_line(1) + errors_line(1));
    EXPECT_EQ(r.exit_code, 1);
  }
}

}  // namespace
}  // namespace extract_e2e
