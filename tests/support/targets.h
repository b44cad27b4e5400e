// The targets a module was built for, and how a test runs a self-extracting
// file made for one of them: the host's own directly, linux-aarch64 under
// qemu-aarch64 with the cross C library, windows-x86_64 under wine64 with a
// prefix of its own in the build directory (made by the first run that
// needs it, under a lock, since ctest runs tests side by side).
#pragma once

#include <string>
#include <vector>

#include "support/sfx.h"

namespace testsupport {

struct Target {
  std::string name;    // as kivpack --target takes it
  std::string module;  // the stripped module kivpack carries for it
  bool windows = false;
  std::vector<std::string> launcher;  // empty: run directly
  std::string missing;                // why it cannot be run here; empty: it can
};

// Every module the build made, the host's own first.
const std::vector<Target>& built_targets();
const Target* find_target(const std::string& name);

// Runs the self-extracting file exe for target t with opt (opt.args are the
// module's own arguments).
RunResult run_on(const Target& t, const std::string& exe, RunOptions opt);

}  // namespace testsupport
