// Helpers for the end-to-end tests: make a self-extracting file from the
// built module and an archive, run it as a user would (arguments, standard
// input, working directory, resource limits, signals), and look at what it
// printed and wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& bytes);
void write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);
// Everything below root, as relative paths, sorted; directories end with
// '/' (links, also to directories, do not).
std::vector<std::string> list_tree(const std::string& root);

// The module as built.
std::string module_path();
Bytes module_bytes();

// Writes module + gap zero bytes + archive to path, executable. Returns path.
std::string make_sfx(const std::string& path, const Bytes& archive, size_t gap = 0);

struct RunOptions {
  std::vector<std::string> args;
  std::string input;           // standard input; closed after it
  bool no_stdin = false;       // standard input is /dev/null
  std::string cwd;             // working directory, empty: unchanged
  long long fsize_limit = -1;  // RLIMIT_FSIZE in bytes, -1: none
  int timeout_seconds = 120;
  // Send this signal once the output contains signal_after (or at once when
  // signal_after is empty and signal_number is set).
  int signal_number = 0;
  std::string signal_after;
  // Extra environment entries ("NAME=value") for the program.
  std::vector<std::string> env;
  // Holds the program at its first write to standard output: the pipe is
  // filled before it starts and nothing is read until hold_until() is true
  // (asked every few milliseconds); then on_hold() runs and the output is
  // read as usual (the filling is not part of out). The module buffers its
  // output, so its first write is the first flush: the progress display at
  // the start of the first entry's data, once the output file is made.
  std::function<bool()> hold_until;
  std::function<void()> on_hold;
};

struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error (the module never writes there)
  int exit_code = -1;
  int term_signal = 0;  // non-zero when killed by a signal
  bool timed_out = false;
};

RunResult run_program(const std::string& exe, const RunOptions& options);

// unkiv must do with a self-extracting file exactly what the file does when
// it is run. ctest runs the end-to-end listing and extraction cases twice:
// as they stand, and with VUVODO_E2E_THROUGH=unkiv in the environment, where
// run_sfx runs `unkiv EXE ARGS...` in place of `EXE ARGS...`. Since unkiv
// names the file as the module names itself, every expected output, exit
// code and written file stays the same.
bool through_unkiv();
std::string unkiv_path();
RunResult run_sfx(const std::string& exe, RunOptions options);

// A run on a terminal, as a user sitting at it makes one: the program's
// standard streams are a new pseudo-terminal (its controlling terminal, in
// canonical mode with echo on, as a shell leaves it). Each step's text is
// typed once the output shows the step's prompt (after the previous one's);
// what the terminal echoes of it is part of the output, in which the
// terminal's CR LF reads as LF. Runs `unkiv EXE ARGS...` instead when
// through_unkiv() says so. err stays empty: both streams are the terminal.
struct TerminalStep {
  std::string prompt;
  std::string typed;
};
RunResult run_on_terminal(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                          const std::vector<TerminalStep>& steps, int timeout_seconds = 60);

// A break test needs its signal to land while the module is still at work;
// on a busy machine the module may finish first, and that run says nothing
// about breaks. attempt() sets up and runs once; a run that ended by itself
// without reporting a break is tried again, up to `tries` times in all. The
// last result is returned either way, so a module that ignores breaks still
// fails the test's checks.
template <typename Attempt>
RunResult run_until_broken(Attempt attempt, int tries = 5) {
  RunResult r = attempt();
  for (int i = 1; i < tries && r.out.find("Break signaled!") == std::string::npos && r.term_signal == 0 && !r.timed_out;
       i++) {
    r = attempt();
  }
  return r;
}

// The two lines and the empty line that start every run's output.
std::string banner(const std::string& own_name);

// The path with every link and relative part resolved, as the module names
// its own image; the path as given when it cannot be resolved.
std::string real_path(const std::string& path);

// One self-extracting file in a directory tree of its own, and runs of it
// as a user makes them: the file is ROOT/bin/NAME, the runs work in
// ROOT/work.
class SfxRun {
 public:
  explicit SfxRun(const Bytes& archive, const std::string& name = "setup", size_t gap = 0);
  std::string root() const { return root_.path(); }
  std::string work() const { return root_ / "work"; }
  std::string at(const std::string& relative) const { return work() + "/" + relative; }
  const std::string& exe() const { return exe_; }

  RunResult run(std::vector<std::string> args, std::string input = {}, long long fsize_limit = -1) const;
  // Any other options; the working directory is always work().
  RunResult run_with(RunOptions o) const;
  // On a terminal (see run_on_terminal), in work().
  RunResult run_on_terminal(const std::vector<std::string>& args, const std::vector<TerminalStep>& steps) const;

  // What every run prints before the first entry: the banner, the archive's
  // path and date, and its comment as given.
  std::string head(const std::string& date = "1993-06-15 12:30:44", const std::string& comment = "") const;
  // Everything below work/, as list_tree gives it.
  std::vector<std::string> files() const { return list_tree(work()); }
  // Everything below root/ but work/ and what is in it (only the module
  // belongs there).
  std::vector<std::string> outside() const;

 private:
  TempDir root_;
  std::string name_;
  std::string exe_;
};

}  // namespace testsupport
