// kivpack's side of installers: the settings checked against what is
// packed, the licence read, and the item that carries them in the main
// header (its layout is common/install_item.h's).
//
// Everything is refused here that a module would refuse or could not
// carry out: a file to run that is not packed, not a regular file or not
// something the target starts, a run folder outside the current one, a
// licence that is not text, settings too large for one item.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/install_item.h"
#include "kivpack/kivpack.h"
#include "pack/archive_writer.h"

namespace kivpack {

namespace {

// An argument as a POSIX shell would read it back: bare when it holds only
// characters no shell treats specially, else in single quotes.
std::string quoted(const std::string& arg) {
  bool bare = !arg.empty();
  for (unsigned char c : arg) {
    bare = bare && (isalnum(c) || strchr("%+,-./:=@_", c) != nullptr);
  }
  if (bare) return arg;
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool ends_with_nocase(const std::string& text, const char* end) {
  const size_t n = strlen(end);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, end) == 0;
}

// The licence file: a regular file (nothing that could block or run on),
// read up to one byte more than an item holds.
bool read_licence(Config& config) {
  const std::string& path = config.licence_file;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error("cannot read the licence '" + shown(path) + "': " + (fd < 0 ? strerror(errno) : "it is not a regular file"));
    if (fd >= 0) close(fd);
    return false;
  }
  std::string text;
  char buf[8192];
  ssize_t n = 0;  // set by the first read (the text starts empty)
  while (text.size() <= kiv::kMaxItemContent && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  const bool failed = n < 0;
  close(fd);
  if (failed) {
    error("cannot read the licence '" + shown(path) + "'");
    return false;
  }
  if (text.find('\0') != std::string::npos || !is_utf8(text)) {
    error("the licence '" + shown(path) + "' is not text (UTF-8 or ASCII, no zero bytes)");
    return false;
  }
  if (text.empty()) {
    error("the licence '" + shown(path) + "' is empty");
    return false;
  }
  // Shown before a question, so it ends its own line.
  if (text.back() != '\n') text += '\n';
  config.licence = text;
  return true;
}

}  // namespace

bool prepare_installer(Config& config, std::vector<Entry>& entries, bool windows) {
  if (config.run_path.empty()) return true;
  bool ok = true;
  const std::string& run = config.run_path;
  Entry* found = nullptr;
  for (Entry& e : entries) {
    if (e.stored == run) found = &e;
  }
  if (found == nullptr || found->directory || found->link) {
    error("--run '" + shown(run) + "': " +
          (found == nullptr ? "no file of that stored path is packed (kivpack -v names each)"
           : found->link    ? "it is a symbolic link, not a file"
                            : "it is a folder, not a file"));
    return false;
  }
  if (windows) {
    if (!ends_with_nocase(run, ".exe") && !ends_with_nocase(run, ".bat") && !ends_with_nocase(run, ".cmd")) {
      error("--run '" + shown(run) + "': Windows runs only an .exe, .bat or .cmd file");
      ok = false;
    }
  } else if ((found->mode & 0111) == 0) {
    // A script the kernel starts by its first line may have lost its
    // execute bits; it is stored executable by whoever may read it.
    std::string problem;
    char head[2] = {};
    int fd = open_input(*found, problem);
    const bool script = fd >= 0 && read(fd, head, 2) == 2 && head[0] == '#' && head[1] == '!';
    if (fd >= 0) close(fd);
    if (script) {
      found->mode = static_cast<uint16_t>(found->mode | ((found->mode & 0444) >> 2));
    } else {
      error("--run '" + shown(run) +
            "': " + (problem.empty() ? "it is neither executable nor a script starting with #!" : problem));
      ok = false;
    }
  }
  if (!config.licence_file.empty() && !read_licence(config)) ok = false;
  if (ok && installer_item(config).size() > kiv::kMaxItemContent) {
    error("the installer's settings and licence take " + std::to_string(installer_item(config).size()) +
          " bytes; one item holds at most " + std::to_string(kiv::kMaxItemContent));
    ok = false;
  }
  return ok;
}

std::vector<uint8_t> installer_item(const Config& config) {
  return pack::install_item(config.run_rule, config.run_path, config.run_folder, config.licence, config.run_args);
}

std::string describe_installer(const std::vector<uint8_t>& item) {
  InstallSettings s;
  if (item.size() < 4 || !read_install_item(item.data() + 4, item.size() - 4, &s)) return "";
  // Paths as typed on a POSIX host.
  auto host = [](std::string path) {
    for (char& c : path) c = c == '\\' ? '/' : c;
    return quoted(path);
  };
  std::string out = "installer: runs " + host(s.run_path);
  const char* arg = s.args;
  for (unsigned i = 0; i < s.arg_count; i++, arg = next_install_text(arg)) out += " " + quoted(arg);
  out += s.folder_rule == kiv::kRunInTemp      ? " in a new temporary folder"
         : s.folder_rule == kiv::kRunInCurrent ? " in the current folder"
                                               : " in the folder " + host(s.folder_name);
  if (s.licence[0] != '\0') out += ", after a licence of " + std::to_string(strlen(s.licence)) + " bytes is accepted";
  return shown(out);
}

}  // namespace kivpack
