// kivpack's messages: every step of the tool reports through these, each
// message one line on standard error starting with "kivpack: ".
#include <cstdio>
#include <string>

#include "common/shown_text.h"
#include "kivpack/kivpack.h"

namespace kivpack {

std::string shown(const std::string& text) {
  std::string out(text.size() + 1, '\0');
  out.resize(shown_text(text.c_str(), out.data()));
  return out;
}

// Messages name files found on disk, and any name may hold control
// characters: the whole line passes the terminal filter, so it stays one
// line and sends the terminal nothing but text.
void error(const std::string& message) { fprintf(stderr, "kivpack: %s\n", shown(message).c_str()); }

void warning(const Config& config, const std::string& message) {
  if (!config.quiet) fprintf(stderr, "kivpack: warning: %s\n", shown(message).c_str());
}

void data_warning(const std::string& message) { fprintf(stderr, "kivpack: warning: %s\n", shown(message).c_str()); }

}  // namespace kivpack
