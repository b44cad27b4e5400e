// Names from a stranger's archive, and the module's own file name, reach the
// terminal only with their control characters made '?': a name must not be
// able to set the window title, clear the screen or print a forged verdict.
// Each hostile archive runs beside a twin whose names are what the terminal
// should show; every command's whole output must be the twin's, while the
// files written keep the stored names byte for byte.
#include <sys/stat.h>

#include <algorithm>

#include "e2e/extract_fixture.h"

namespace extract_e2e {
namespace {

using Files = std::vector<std::string>;

struct HostileName {
  const char* what;
  std::string name;   // as stored
  std::string shown;  // as it may reach the terminal
};

const HostileName kNames[] = {
    {"escape sequences", "\x1b]2;PWNED\x07\x1b[2J\x1b[H All files OK.\x1b[8m", "?]2;PWNED??[2J?[H All files OK.?[8m"},
    {"line breaks and tab", "A\tB\rC\nD.TXT", "A?B?C?D.TXT"},
    {"DEL and C1 controls",
     "\x7f\x9b"
     "31m\xc2\x9b"
     "2J.TXT",
     "??31m?2J.TXT"},
    {"letters of other languages", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5.TXT", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5.TXT"},
};

Bytes archive_with(const std::string& name) {
  ArchiveBuilder a;
  a.stored("DIR\\" + name, "data").stored(name, "more");
  return a.finish();
}

// The module under a file name that itself holds an escape sequence.
class Runner {
 public:
  Runner() { mkdir((root_ / "bin").c_str(), 0755); }
  std::string sfx() const { return root_ / "bin/se\x1b[2Jtup\x9b"; }
  std::string work(const std::string& name) const { return root_ / name; }

  testsupport::RunResult run(const Bytes& archive, const std::string& work_dir, std::vector<std::string> args) {
    testsupport::make_sfx(sfx(), archive);
    mkdir(work_dir.c_str(), 0755);
    testsupport::RunOptions o;
    o.args = std::move(args);
    o.cwd = work_dir;
    return testsupport::run_sfx(sfx(), o);
  }

 private:
  testsupport::TempDir root_;
};

TEST(ShownNames, StoredNamesAndOwnPathReachTheTerminalFiltered) {
  const std::vector<std::vector<std::string>> commands = {
      {"-l"}, {"-v"}, {"-t", "-i"}, {"-x", "-i"}, {"-e", "-i", "-y"}, {"-x", "-i", "-n"}, {"-x", "-i", "-y", "-a"}};
  for (const HostileName& n : kNames) {
    SCOPED_TRACE(n.what);
    Runner r;
    const std::string hostile_work = r.work("hostile"), twin_work = r.work("twin");
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0] + (args.size() > 2 ? " " + args.back() : ""));
      auto hostile = r.run(archive_with(n.name), hostile_work, args);
      auto twin = r.run(archive_with(n.shown), twin_work, args);
      EXPECT_EQ(hostile.out, twin.out);
      EXPECT_EQ(hostile.exit_code, twin.exit_code);
      EXPECT_EQ(hostile.out.rfind(testsupport::banner("se?[2Jtup?") +
                                      "Processing archive: " + real_path(r.work("bin")) + "/se?[2Jtup?\n",
                                  0),
                0u);
    }
    // The files made carry the names as stored.
    Files made = {"DIR/", "DIR/" + n.name, n.name};
    std::sort(made.begin(), made.end());
    EXPECT_EQ(testsupport::list_tree(hostile_work), made);
    EXPECT_EQ(text_of(hostile_work + "/DIR/" + n.name), "data");
  }
}

}  // namespace
}  // namespace extract_e2e
