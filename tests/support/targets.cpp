#include "support/targets.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace testsupport {

namespace {

bool executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

// The prefix is made once, by whichever test gets the lock first; wine's
// first start takes seconds, a later one a fraction of that.
void ensure_wine_prefix(const std::string& wine) {
  static bool done = false;
  if (done) return;
  const std::string prefix = VUVODO_WINEPREFIX;
  setenv("WINEPREFIX", prefix.c_str(), 1);
  setenv("WINEDEBUG", "-all", 1);
  setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);  // no offers to install .NET or a browser
  unsetenv("DISPLAY");
  int lock = open((prefix + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) flock(lock, LOCK_EX);
  struct stat st;
  if (stat((prefix + "/system.reg").c_str(), &st) != 0) {
    RunOptions o;
    o.args = {"wineboot", "--init"};
    o.no_stdin = true;
    o.timeout_seconds = 300;
    run_program(wine, o);
  }
  if (lock >= 0) close(lock);
  done = true;
}

std::vector<Target> make_targets() {
  std::vector<Target> out;
  Target host;
  host.name = VUVODO_HOST_TARGET;
  host.module = VUVODO_HOST_MODULE;
  out.push_back(host);
  std::stringstream list(VUVODO_CROSS_MODULES);  // name=path,name=path
  std::string item;
  while (std::getline(list, item, ',')) {
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    Target t;
    t.name = item.substr(0, eq);
    t.module = item.substr(eq + 1);
    if (t.name == "linux-aarch64") {
      const std::string qemu = VUVODO_QEMU_AARCH64;
      if (executable(qemu)) {
        t.launcher = {qemu, "-L", "/usr/aarch64-linux-gnu"};
      } else {
        t.missing = "qemu-aarch64 is not installed";
      }
    } else if (t.name == "windows-x86_64") {
      t.windows = true;
      const std::string wine = VUVODO_WINE64;
      if (executable(wine)) {
        t.launcher = {wine};
      } else {
        t.missing = "wine64 is not installed";
      }
    } else {
      t.missing = "no way to run " + t.name + " here";
    }
    out.push_back(t);
  }
  return out;
}

}  // namespace

const std::vector<Target>& built_targets() {
  static const std::vector<Target> targets = make_targets();
  return targets;
}

const Target* find_target(const std::string& name) {
  for (const Target& t : built_targets()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

RunResult run_on(const Target& t, const std::string& exe, RunOptions opt) {
  if (t.launcher.empty()) return run_program(exe, opt);
  if (t.windows) ensure_wine_prefix(t.launcher[0]);
  std::vector<std::string> args(t.launcher.begin() + 1, t.launcher.end());
  args.push_back(exe);
  args.insert(args.end(), opt.args.begin(), opt.args.end());
  opt.args = args;
  RunResult r = run_program(t.launcher[0], opt);
  // The module prints its banner before anything else, so a Windows run that
  // failed with nothing at all on either stream never reached the module: wine
  // itself did not start it (seen once, rarely, on a loaded machine). Such a
  // run is tried again, twice at most, and says so; a module that really fails
  // that way fails every time and still fails the test.
  for (int again = 0; t.windows && again < 2 && r.exit_code != 0 && !r.timed_out && r.term_signal == 0 &&
                      r.out.empty() && r.err.empty();
       again++) {
    fprintf(stderr, "wine gave no output and exit code %d for %s: run again\n", r.exit_code, exe.c_str());
    r = run_program(t.launcher[0], opt);
  }
  return r;
}

}  // namespace testsupport
