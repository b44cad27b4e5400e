// The command line: switch characters (both the DOS rules, with '-' and '/'
// as switch characters, and this host's, with '-' only and '/' read as a
// directory separator), the destination, the specifications, the password,
// the end of the switches, the limits, and the command derived from the
// letters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/run.h"
#include "support/child.h"

using testsupport::in_child;

namespace {

char empty_text[1];

void reset() {
  options = Options{};
  run = RunState{};
  run.target_dir = empty_text;
  run.password = empty_text;
  run.own_name = "SFX.EXE";
}

// argv[0] and the arguments, as writable texts that live as long as the object.
struct Argv {
  std::vector<std::string> texts;
  std::vector<char*> pointers;
  explicit Argv(std::vector<std::string> args) : texts(std::move(args)) {
    texts.insert(texts.begin(), "sfx");
    for (auto& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts.size()); }
  char** argv() { return pointers.data(); }
};

std::vector<std::string> specs() {
  std::vector<std::string> out;
  for (int i = 0; i < run.spec_count; i++) out.push_back(run.spec_args[i]);
  return out;
}

// The set letters' flags, in switch_letters order, as a text of letters.
std::string flags() {
  const uint16_t values[] = {options.cmd_e,
                             options.cmd_l,
                             options.cmd_t,
                             options.cmd_v,
                             options.cmd_x,
                             options.sw_ansi,
                             options.sw_no_time_check,
                             options.sw_freshen,
                             options.sw_garble,
                             options.sw_no_progress,
                             options.sw_new_only,
                             options.sw_match_path,
                             options.sw_quiet,
                             options.sw_skip_security,
                             options.sw_update,
                             options.sw_yes,
                             options.sw_z};
  std::string out;
  for (int i = 0; i < 17; i++)
    if (values[i]) out += switch_letters[i];
  return out;
}

struct Case {
  const char* switch_chars;
  bool convert_slashes;
  std::vector<std::string> args;
  std::string flags;
  char switch_char;
  std::string target;
  std::vector<std::string> specs;
  std::string password;
  int end_of_switches;
};

}  // namespace

TEST(ExamineArguments, SwitchesDestinationAndSpecifications) {
  const Case cases[] = {
      // The DOS rules: '-' or '/' begins a switch, fixed by the first one.
      {"-/", false, {"-xy"}, "XY", '-', "", {}, "", 0},
      {"-/", false, {"-XY"}, "XY", '-', "", {}, "", 0},
      {"-/", false, {"/x", "/y"}, "XY", '/', "", {}, "", 0},
      {"-/", false, {"-y", "/x"}, "Y", '-', "", {"/x"}, "", 0},
      {"-/", false, {"/y", "-x"}, "Y", '/', "", {"-x"}, "", 0},
      {"-/", false, {"--", "-x"}, "", '-', "", {"-x"}, "", 1},
      {"-/", false, {"//", "/x", "-y"}, "", '/', "", {"/x", "-y"}, "", 1},
      {"-/", false, {"-", "a.txt"}, "", '-', "", {"a.txt"}, "", 0},
      {"-/", false, {"a", "-l", "b", "-ap"}, "LAP", '-', "", {"a", "b"}, "", 0},
      {"-/", false, {"-lvtexacfinpqsuyz"}, "ELTVXACFINPQSUYZ", '-', "", {}, "", 0},
      // The destination: a plain argument ending in '\' or ':' before any
      // specification, and only the first such.
      {"-/", false, {"C:"}, "", 0, "C:", {}, "", 0},
      {"-/", false, {"SUB\\"}, "", 0, "SUB\\", {}, "", 0},
      {"-/", false, {"FOO.TXT", "SUB\\"}, "", 0, "", {"FOO.TXT", "SUB\\"}, "", 0},
      {"-/", false, {"A\\", "B\\"}, "", 0, "A\\", {"B\\"}, "", 0},
      {"-/", false, {"-x", "out\\", "*.txt", "b"}, "X", '-', "out\\", {"*.txt", "b"}, "", 0},
      // The password: the rest of the argument after g, case kept.
      {"-/", false, {"-gSecret"}, "G", '-', "", {}, "Secret", 0},
      {"-/", false, {"-xgPw-Y?"}, "XG", '-', "", {}, "Pw-Y?", 0},
      {"-/", false, {"-ag"}, "AG", '-', "", {}, "", 0},
      {"-/", false, {"-g", "secret"}, "G", '-', "", {"secret"}, "", 0},
      {"-/", false, {"-gone", "-g"}, "G", '-', "", {}, "one", 0},
      {"-/", false, {"-gone", "-gtwo"}, "G", '-', "", {}, "two", 0},
      // '/' separates names: the destination may end in it and has it read
      // as '\'; specifications stay as typed (the selection reads them so).
      {"-", true, {"/x"}, "", 0, "", {"/x"}, "", 0},
      {"-", true, {"-y", "/tmp/out/", "doc/*.txt"}, "Y", '-', "\\tmp\\out\\", {"doc/*.txt"}, "", 0},
      {"-", true, {"out/", "a/b/"}, "", 0, "out\\", {"a/b/"}, "", 0},
      {"-/", true, {"/x", "sub/"}, "X", '/', "sub\\", {}, "", 0},  // as the Windows module reads it
      {"-", true, {"-g/pw/"}, "G", '-', "", {}, "/pw/", 0},        // the password is not a path
      {"-", true, {"--", "-x/"}, "", '-', "-x\\", {}, "", 1},
      // An empty argument is always a specification, never the destination.
      {"-", true, {""}, "", 0, "", {""}, "", 0},
      {"-", true, {"", "out/"}, "", 0, "", {"", "out/"}, "", 0},
      {"-", true, {"-x", "", "-y"}, "XY", '-', "", {""}, "", 0},
  };
  for (const Case& c : cases) {
    reset();
    Argv a(c.args);
    examine_arguments(a.argc(), a.argv(), c.switch_chars, c.convert_slashes);
    std::string trace;
    for (auto& s : c.args) trace += "[" + s + "]";
    SCOPED_TRACE(trace + " with " + c.switch_chars);
    EXPECT_EQ(flags(), c.flags);
    EXPECT_EQ(options.switch_char, c.switch_char);
    EXPECT_EQ(std::string(run.target_dir), c.target);
    EXPECT_EQ(specs(), c.specs);
    EXPECT_EQ(std::string(run.password), c.password);
    EXPECT_EQ(options.end_of_switches, c.end_of_switches);
  }
}

TEST(ExamineArguments, SixtyFourSpecificationsButNotSixtyFive) {
  std::vector<std::string> args;
  args.push_back("dest\\");  // the destination does not count
  for (int i = 0; i < 64; i++) {
    char name[16];
    snprintf(name, sizeof name, "F%d", i);
    args.push_back(name);
  }
  auto r = in_child("", [&] {
    reset();
    Argv a(args);
    examine_arguments(a.argc(), a.argv(), "-", true);
    printf("%d", run.spec_count);
  });
  EXPECT_EQ(r.exit_code, testsupport::kReturned);
  EXPECT_EQ(r.out, "64");

  args.push_back("-y");  // switches do not count either
  args.push_back("F64");
  r = in_child("", [&] {
    reset();
    Argv a(args);
    examine_arguments(a.argc(), a.argv(), "-", true);
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "\nToo many arguments\n");
}

TEST(ExamineArguments, AnUnknownLetterShowsTheHelpScreen) {
  for (const char* arg : {"-?", "-x?", "-h", "-y1"}) {
    auto r = in_child("", [&] {
      reset();
      Argv a({"-l", arg, "-y"});
      examine_arguments(a.argc(), a.argv(), "-", true);
    });
    EXPECT_EQ(r.exit_code, 1) << arg;
    const std::string banner =
        "VUVODO 2.41b - KIV Archive Self-Extractor. SFX.EXE -? for help.\n"
        "Free software by the vuvodo developers.\n"
        "\n";
    EXPECT_EQ(r.out.substr(0, banner.size()), banner) << arg;
    EXPECT_NE(r.out.find("Usage: VUVODO [-command] [-switch(s)] [directory\\] [file(s)]\n\nCommands:\n"),
              std::string::npos)
        << arg;
  }
}

TEST(DeriveCommand, FirstMatchingRowWins) {
  struct Row {
    std::string letters;
    char command;
    int verbose, explicit_extract, with_paths;
  };
  const Row rows[] = {
      {"l", 'L', 0, 0, 0},  {"v", 'L', 1, 0, 0},  {"lv", 'L', 0, 0, 0}, {"t", 'T', 0, 0, 0},
      {"tx", 'T', 0, 0, 0}, {"vt", 'L', 1, 0, 0}, {"e", 'E', 0, 1, 0},  {"xe", 'E', 0, 1, 0},
      {"x", 'E', 0, 1, 1},  {"", 'E', 0, 0, 1},   {"ay", 'E', 0, 0, 1},
  };
  for (const Row& row : rows) {
    reset();
    Argv a({"-" + row.letters});
    examine_arguments(a.argc(), a.argv(), "-", true);
    derive_command();
    EXPECT_EQ(options.command, row.command) << row.letters;
    EXPECT_EQ(options.verbose, row.verbose) << row.letters;
    EXPECT_EQ(options.explicit_extract, row.explicit_extract) << row.letters;
    EXPECT_EQ(options.with_paths, row.with_paths) << row.letters;
  }
}
