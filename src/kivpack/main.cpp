// kivpack: packs files and folders into a KIV archive and appends it to the
// vuvodo module, giving one program that unpacks itself.
//
// This file holds the command line (GNU-style options, which may stand
// anywhere among the operands; "--" ends them), the password dialogue and
// the order of a run: read every setting, walk the inputs and refuse what
// cannot be stored, then write. Nothing is written before every check has
// passed. Exit codes: 0 done, 1 the job failed, 2 the command line was wrong.
//
// The module that goes in front of the archive is a stripped copy of one of
// those built with kivpack, carried inside it (one per target the build
// could make, the host's own first; made at build time), so that kivpack
// alone makes self-extracting files for every target. Any other module given with
// --module is cut to the end of its own ELF image: the module looks for its
// archive right behind that image, so bytes appended to it earlier (an old
// archive, say) must not stand in between.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/install_item.h"
#include "common/kiv.h"
#include "kivpack/kivpack.h"

#ifndef KIVPACK_VERSION
// Used only when the build does not define KIVPACK_VERSION itself; the text is what --version
// prints after "kivpack ".
#define KIVPACK_VERSION "unknown"
#endif

// The carried modules (cmake/kivpack.cmake), the host's own first.
extern "C" const unsigned kivpack_module_count;
// These three arrays run in parallel: index i gives one module's name, its first byte and the
// address just past its last byte. Valid indexes are below kivpack_module_count, and index 0
// doubles as the default when no --target is given.
extern "C" const char* const kivpack_module_names[];
extern "C" const unsigned char* const kivpack_module_starts[];
extern "C" const unsigned char* const kivpack_module_ends[];

namespace kivpack {
namespace {

// The longest version text (in bytes of UTF-8) and icon file taken.
constexpr size_t kMaxVersionText = 256;
constexpr size_t kMaxIconFile = 16u << 20;

const char kHelp[] =
    "Usage: kivpack [options] OUTPUT PATH...\n"
    "Packs files and folders into OUTPUT, a program that unpacks itself: the vuvodo\n"
    "module followed by a KIV archive. Run OUTPUT -x to extract it with its folders,\n"
    "OUTPUT -l to list it, OUTPUT -t to test it.\n"
    "\n"
    "A folder is packed with everything in it, under its own name; name it as\n"
    "DIR/. to pack only what it holds. Symbolic links inside folders are stored\n"
    "as links; one that is absolute or leads out of the packed folder is left out\n"
    "with a warning.\n"
    "\n"
    "Options:\n"
    "  -0 ... -9                compression level: 0 stores, 1 is fastest, 9 gives\n"
    "                           the smallest output (default 6)\n"
    "  -A, --archive-only       write the archive alone, without the module\n"
    "  -m, --module FILE        the module to put in front of the archive\n"
    "                           (default: the module built with kivpack)\n"
    "      --target NAME        the carried module for NAME: linux-x86_64,\n"
    "                           linux-aarch64 or windows-x86_64 (default: this\n"
    "                           host's); --target list shows those carried\n"
    "      --comment TEXT       the archive comment, shown whenever OUTPUT runs (a\n"
    "                           final line break is added when it has none)\n"
    "      --comment-file FILE  the archive comment, taken from FILE\n"
    "      --entry-comment PATTERN=TEXT\n"
    "                           a comment for the entries that PATTERN names\n"
    "      --text PATTERN       store the files that PATTERN names as text files,\n"
    "                           written with the receiving host's line ends (on\n"
    "                           Windows each LF becomes CR LF)\n"
    "  -x, --exclude PATTERN    leave out the files and folders that PATTERN names\n"
    "  -p, --password           garble the files with a password, asked for on the\n"
    "                           terminal (OUTPUT asks for it when run on one)\n"
    "      --password-file FILE garble with the first line of FILE as the password\n"
    "  -L, --follow-symlinks    follow symbolic links inside folders instead\n"
    "      --keep-unsafe-links  store links that are absolute or lead out of the\n"
    "                           packed folder too\n"
    "      --product-name TEXT, --product-version TEXT, --company TEXT,\n"
    "      --description TEXT   a Windows file's version information, shown in its\n"
    "                           properties (default product name: OUTPUT's name\n"
    "                           without .exe; default description: the product name)\n"
    "      --icon FILE          a Windows file's icon, from a .ico file\n"
    "  -j, --threads N          compress N files at once, and a large file on N\n"
    "                           threads (default: one per processor)\n"
    "  -q, --quiet              no progress line and no warnings but those about\n"
    "                           data left out\n"
    "  -v, --verbose            name each entry as it is written (and what an\n"
    "                           installer will run)\n"
    "\n"
    "Installers (OUTPUT extracts everything and runs a file of it, when it is run\n"
    "without a command letter; OUTPUT -x still only extracts):\n"
    "      --run PATH           run the packed file PATH (its path as stored, / or\n"
    "                           \\ between folders) in the folder the files went to;\n"
    "                           it must be executable or a #! script (on Windows an\n"
    "                           .exe, .bat or .cmd)\n"
    "      --run-arg ARG        one more argument for it, passed as it is (never\n"
    "                           through a shell); may be given more than once\n"
    "      --run-dir WHERE      where the files go: temp (a new private temporary\n"
    "                           folder, removed afterwards; the default), current\n"
    "                           (the current folder) or a folder name below it\n"
    "      --license FILE       a text (UTF-8) shown first; nothing is extracted\n"
    "                           until the user accepts it\n"
    "  -h, --help               show this help and exit\n"
    "  -V, --version            show the version and exit\n"
    "\n"
    "A PATTERN is a shell wildcard (*, ?, [...]) matched without regard to case.\n"
    "Without a '/' it is matched against each name, with a '/' against the whole\n"
    "path inside the archive (as in docs/*.txt, where * does not cross a '/');\n"
    "a trailing '/' names folders only. Options that take a PATTERN may be given\n"
    "more than once; for --entry-comment the last matching one counts.\n"
    "\n"
    "Files of any size are stored; one of 2 GiB or more needs a module (or unkiv)\n"
    "of this version or later. The holes of a sparse file stored with -0 stay\n"
    "holes in OUTPUT.\n"
    "\n"
    "Each entry keeps its Unix mode and its time to the nanosecond; the DOS time\n"
    "beside them is local time with two-second steps. When SOURCE_DATE_EPOCH\n"
    "is set, no stored time is later than it and it is the archive's date; the\n"
    "same inputs and OUTPUT's file name (stored in the archive) then always give\n"
    "the same output, byte for byte.\n";

enum class Opt {
  ArchiveOnly,
  Module,
  Target,
  Comment,
  CommentFile,
  EntryComment,
  Text,
  Exclude,
  Password,
  PasswordFile,
  Follow,
  KeepUnsafeLinks,
  ProductName,
  ProductVersion,
  Company,
  Description,
  Icon,
  Threads,
  Quiet,
  Verbose,
  Run,
  RunArg,
  RunDir,
  License,
  Help,
  Version
};

// One option as the parser sees it. A short_name of 0 means there is only the long form; it cannot
// match by accident, because a character taken from an argument is never zero. takes_value decides
// whether the text that follows belongs to the option or is read as something else.
struct OptSpec {
  const char* long_name;
  char short_name;
  bool takes_value;
  Opt id;
};

constexpr OptSpec kOptions[] = {
    {"archive-only", 'A', false, Opt::ArchiveOnly},
    {"module", 'm', true, Opt::Module},
    {"target", 0, true, Opt::Target},
    {"comment", 0, true, Opt::Comment},
    {"comment-file", 0, true, Opt::CommentFile},
    {"entry-comment", 0, true, Opt::EntryComment},
    {"text", 0, true, Opt::Text},
    {"exclude", 'x', true, Opt::Exclude},
    {"password", 'p', false, Opt::Password},
    {"password-file", 0, true, Opt::PasswordFile},
    {"follow-symlinks", 'L', false, Opt::Follow},
    {"keep-unsafe-links", 0, false, Opt::KeepUnsafeLinks},
    {"product-name", 0, true, Opt::ProductName},
    {"product-version", 0, true, Opt::ProductVersion},
    {"company", 0, true, Opt::Company},
    {"description", 0, true, Opt::Description},
    {"icon", 0, true, Opt::Icon},
    {"threads", 'j', true, Opt::Threads},
    {"quiet", 'q', false, Opt::Quiet},
    {"verbose", 'v', false, Opt::Verbose},
    {"run", 0, true, Opt::Run},
    {"run-arg", 0, true, Opt::RunArg},
    {"run-dir", 0, true, Opt::RunDir},
    {"license", 0, true, Opt::License},
    {"help", 'h', false, Opt::Help},
    {"version", 'V', false, Opt::Version},
};

// Every target a module can be built for; kivpack carries those its build
// had the compilers for.
const char* const kKnownTargets[] = {"linux-x86_64", "linux-aarch64", "windows-x86_64"};

// Every step that can fail says why in problem and returns false; run()
// reports it, once, with the exit code the step calls for.
bool fail(std::string& problem, std::string why) {
  problem = std::move(why);
  return false;
}

// The number of single-character edits (insert, delete, change) between a
// and b, ASCII case aside.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      const size_t above = row[j];
      const bool same = tolower(static_cast<unsigned char>(a[i - 1])) == tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known target a mistyped name most likely meant: one it begins or
// ends (as "windows" or "aarch64"), or one a few edits away; empty when
// none is close or two are equally so.
std::string close_target(const std::string& name) {
  std::string best;
  size_t best_distance = 4;  // farther than three edits is no near miss
  bool tie = false;
  for (const char* t : kKnownTargets) {
    const std::string target = t;
    const bool part = name.size() >= 3 && name.size() < target.size() &&
                      (strncasecmp(target.c_str(), name.c_str(), name.size()) == 0 ||
                       strcasecmp(target.c_str() + target.size() - name.size(), name.c_str()) == 0);
    const size_t d = part ? 0 : edit_distance(name, target);
    if (d < best_distance) {
      best = target;
      best_distance = d;
      tie = false;
    } else if (d == best_distance) {
      tie = true;
    }
  }
  return tie ? "" : best;
}

// The result of the parse. config goes on to the later stages; the other fields are requests that
// run() must still carry out, such as reading a file or asking a question, so that parsing itself
// touches neither files nor the terminal.
struct Parsed {
  Config config;
  std::string comment_file;
  std::string password_file;
  bool ask_password = false;
  bool has_comment = false;
  bool help = false;
  bool version = false;
};

// Reads at most limit bytes of the file at path into out (one more than a
// caller takes tells it that the file is too long). Only a regular file or
// a terminal is read: a pipe nobody writes to, or a device such as
// /dev/zero, would wait for ever or never end.
bool read_file(const std::string& path, size_t limit, std::string& out, std::string& problem) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    problem = "cannot read '" + path + "': " + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !isatty(fd))) {
    close(fd);
    problem = "cannot read '" + path + "': it is neither a regular file nor a terminal";
    return false;
  }
  if (!S_ISREG(st.st_mode)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // the user types it
  char buf[65536];
  bool failed = false;
  while (out.size() < limit) {
    const ssize_t n = read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  const int read_errno = errno;
  close(fd);
  if (failed) {
    problem = "cannot read '" + path + "': " + strerror(read_errno);
    return false;
  }
  return true;
}

// The largest module file taken (the carried modules are some tens of KiB).
constexpr size_t kMaxModuleFile = 64u << 20;

bool check_comment(const std::string& text, const std::string& what, std::string& problem) {
  if (text.size() > kiv::kMaxComment) {
    return fail(problem, what + " is longer than " + std::to_string(kiv::kMaxComment) + " characters");
  }
  if (text.find('\0') != std::string::npos) return fail(problem, what + " holds a zero byte");
  return true;
}

// The archive comment as stored: ending in a line break, so that the
// module's next line starts on a line of its own. The break counts towards
// the length.
bool set_archive_comment(std::string& comment, std::string text, const std::string& what, std::string& problem) {
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  if (!check_comment(text, what + " (with its final line break)", problem)) return false;
  comment = std::move(text);
  return true;
}

bool apply(Parsed& p, Opt id, const std::string& value, std::string& problem) {
  Config& c = p.config;
  switch (id) {
    case Opt::ArchiveOnly: c.archive_only = true; break;
    case Opt::Module: c.module_file = value; break;
    case Opt::Target:
      if (value != "list") {
        bool known = false;
        for (const char* t : kKnownTargets) known = known || value == t;
        if (!known) {
          const std::string close = close_target(value);
          return fail(problem, "unknown target '" + value + "'" +
                                   (close.empty() ? "" : "; did you mean " + close + "?") +
                                   " (kivpack --target list shows them)");
        }
      }
      c.target = value;
      break;
    case Opt::Comment:
      if (!set_archive_comment(c.comment, value, "the comment", problem)) return false;
      p.has_comment = true;
      p.comment_file.clear();
      break;
    case Opt::CommentFile:
      p.comment_file = value;
      p.has_comment = true;
      break;
    case Opt::EntryComment: {
      size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0) {
        return fail(problem, "--entry-comment needs PATTERN=TEXT, not '" + value + "'");
      }
      std::string text = value.substr(eq + 1);
      if (!check_comment(text, "the entry comment", problem)) return false;
      c.entry_comments.emplace_back(value.substr(0, eq), text);
      break;
    }
    case Opt::Text:
      if (value.empty()) return fail(problem, "--text needs a pattern");
      c.text_patterns.push_back(value);
      break;
    case Opt::Exclude:
      if (value.empty()) return fail(problem, "--exclude needs a pattern");
      c.exclude_patterns.push_back(value);
      break;
    case Opt::Password: p.ask_password = true; break;
    case Opt::PasswordFile: p.password_file = value; break;
    case Opt::Follow: c.follow_symlinks = true; break;
    case Opt::KeepUnsafeLinks: c.keep_unsafe_links = true; break;
    case Opt::ProductName:
    case Opt::ProductVersion:
    case Opt::Company:
    case Opt::Description: {
      const char* what = id == Opt::ProductName      ? "--product-name"
                         : id == Opt::ProductVersion ? "--product-version"
                         : id == Opt::Company        ? "--company"
                                                     : "--description";
      if (value.empty()) return fail(problem, std::string(what) + " needs a text");
      if (value.size() > kMaxVersionText) {
        return fail(problem, std::string(what) + " is longer than " + std::to_string(kMaxVersionText) + " characters");
      }
      std::string& field = id == Opt::ProductName      ? c.version.product_name
                           : id == Opt::ProductVersion ? c.version.product_version
                           : id == Opt::Company        ? c.version.company
                                                       : c.version.description;
      field = value;
      c.resource_options = true;
      if (id == Opt::ProductVersion) {
        uint16_t parts[4];
        if (!parse_version(value, parts)) {
          return fail(problem,
                      "--product-version must start with a number (1.2 or 1.2.3.4, each part at most 65535), not '" +
                          shown(value) + "'");
        }
      }
      break;
    }
    case Opt::Icon:
      c.icon_file = value;
      c.resource_options = true;
      break;
    case Opt::Threads: {
      char* end = nullptr;
      errno = 0;
      long n = value.empty() ? 0 : strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != 0 || errno != 0 || n < 1 || n > 1024) {
        return fail(problem, "the thread count must be a number from 1 to 1024, not '" + value + "'");
      }
      c.threads = static_cast<unsigned>(n);
      break;
    }
    case Opt::Quiet: c.quiet = true; break;
    case Opt::Verbose: c.verbose = true; break;
    case Opt::Run: {
      std::string path = value;
      for (char& ch : path) ch = ch == '/' ? '\\' : ch;
      if (!install_path_is_safe(path.c_str())) {
        return fail(problem, "--run needs the stored path of a packed file (relative, without . or ..), not '" +
                                 shown(value) + "'");
      }
      c.run_path = path;
      break;
    }
    case Opt::RunArg:
      if (c.run_args.size() >= kiv::kMaxRunArgs) {
        return fail(problem, "at most " + std::to_string(kiv::kMaxRunArgs) + " --run-arg are carried");
      }
      c.run_args.push_back(value);
      break;
    case Opt::RunDir:
      c.run_folder.clear();
      if (value == "temp") {
        c.run_rule = kiv::kRunInTemp;
      } else if (value == "current") {
        c.run_rule = kiv::kRunInCurrent;
      } else {
        std::string path = value;
        for (char& ch : path) ch = ch == '/' ? '\\' : ch;
        while (!path.empty() && path.back() == '\\') path.pop_back();
        if (!install_path_is_safe(path.c_str())) {
          return fail(problem,
                      "--run-dir takes temp, current or a folder name below the current folder (relative, "
                      "without . or ..), not '" +
                          shown(value) + "'");
        }
        c.run_rule = kiv::kRunInNamed;
        c.run_folder = path;
      }
      break;
    case Opt::License: c.licence_file = value; break;
    case Opt::Help: p.help = true; break;
    case Opt::Version: p.version = true; break;
  }
  return true;
}

bool parse_command_line(int argc, char** argv, Parsed& p, std::string& problem) {
  unsigned hw = std::thread::hardware_concurrency();
  p.config.threads = hw ? hw : 1;
  std::vector<std::string> operands;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg[1] == '-') {
      std::string name = arg.substr(2), value;
      size_t eq = name.find('=');
      bool has_value = eq != std::string::npos;
      if (has_value) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      const OptSpec* spec = nullptr;
      for (const auto& o : kOptions) {
        if (name == o.long_name) spec = &o;
      }
      if (!spec) return fail(problem, "unknown option '--" + name + "'");
      if (spec->takes_value && !has_value) {
        if (i + 1 >= argc) return fail(problem, "option '--" + name + "' needs a value");
        value = argv[++i];
      } else if (!spec->takes_value && has_value) {
        return fail(problem, "option '--" + name + "' takes no value");
      }
      if (!apply(p, spec->id, value, problem)) return false;
      continue;
    }
    // A bundle of short options, as in -9qv or -j4.
    for (size_t k = 1; k < arg.size(); ++k) {
      char ch = arg[k];
      if (ch >= '0' && ch <= '9') {
        p.config.level = ch - '0';
        continue;
      }
      const OptSpec* spec = nullptr;
      for (const auto& o : kOptions) {
        if (o.short_name == ch) spec = &o;
      }
      if (!spec) return fail(problem, std::string("unknown option '-") + ch + "'");
      std::string value;
      if (spec->takes_value) {
        if (k + 1 < arg.size()) {
          value = arg.substr(k + 1);
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          return fail(problem, std::string("option '-") + ch + "' needs a value");
        }
        if (!apply(p, spec->id, value, problem)) return false;
        break;
      }
      if (!apply(p, spec->id, value, problem)) return false;
    }
  }
  if (p.help || p.version || p.config.target == "list") return true;
  if (operands.empty()) return fail(problem, "no OUTPUT given");
  if (operands.size() < 2) return fail(problem, "no PATH to pack given");
  if (p.ask_password && !p.password_file.empty()) {
    return fail(problem, "--password and --password-file exclude each other");
  }
  if (p.config.archive_only && !p.config.module_file.empty()) {
    return fail(problem, "--archive-only and --module exclude each other");
  }
  if (p.config.archive_only && p.config.resource_options) {
    return fail(problem, "--archive-only writes no program: --icon and the version options need a module");
  }
  if (!p.config.target.empty() && (p.config.archive_only || !p.config.module_file.empty())) {
    return fail(problem, std::string("--target and ") + (p.config.archive_only ? "--archive-only" : "--module") +
                             " exclude each other");
  }
  const Config& c = p.config;
  if (c.run_path.empty() && (!c.run_args.empty() || !c.licence_file.empty() || c.run_rule != kiv::kRunInTemp)) {
    return fail(problem, "--run-arg, --run-dir and --license belong to an installer: give --run PATH as well");
  }
  p.config.output = operands[0];
  p.config.inputs.assign(operands.begin() + 1, operands.end());
  return true;
}

// The terminal's settings while the password is asked for without echo,
// so that a break during the question leaves the terminal as it was.
struct termios g_saved_tty, g_quiet_tty;
// The descriptor of the terminal whose echo is off, or -1 when there is nothing to restore. It is
// volatile sig_atomic_t because the signal handler reads it while ordinary code may be changing
// it.
volatile sig_atomic_t g_tty_fd = -1;

// Puts the terminal back, then lets the signal take its normal effect. The signal is blocked while
// its own handler runs, so the raised one is delivered on return and ends the process by default
// action; the parent thus sees a death by signal rather than an ordinary exit.
void restore_tty_on_signal(int sig) {
  if (g_tty_fd >= 0) tcsetattr(g_tty_fd, TCSANOW, &g_saved_tty);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Stopped at the question (Ctrl-Z) and continued, the terminal has what the
// shell set for itself, echo as a rule: the rest of the password would show.
void quiet_again_on_continue(int) {
  const int saved = errno;
  if (g_tty_fd >= 0) tcsetattr(g_tty_fd, TCSANOW, &g_quiet_tty);
  errno = saved;
}

// Reads one byte at a time so that nothing beyond the line break is taken from the next question.
// An interrupted read is tried again; an end of input or an error before the line break gives
// false, and what was typed so far does not count as an answer.
bool ask_line(int fd, const char* prompt, std::string& line) {
  if (write(fd, prompt, strlen(prompt)) < 0) return false;
  line.clear();
  for (;;) {
    char ch;
    ssize_t n = read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (ch == '\n') break;
    line.push_back(ch);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;  // the terminal echoes the line break itself (ECHONL)
}

bool ask_password(std::string& password) {
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error("no terminal to ask for the password on; use --password-file FILE");
    return false;
  }
  struct termios quiet;
  if (tcgetattr(fd, &g_saved_tty) != 0) {
    close(fd);
    error("no terminal to ask for the password on; use --password-file FILE");
    return false;
  }
  quiet = g_saved_tty;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  g_quiet_tty = quiet;
  struct sigaction sa, old[5];
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  const int sigs[5] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCONT};
  for (int k = 0; k < 5; ++k) {
    sa.sa_handler = sigs[k] == SIGCONT ? quiet_again_on_continue : restore_tty_on_signal;
    sa.sa_flags = sigs[k] == SIGCONT ? SA_RESTART : 0;
    sigaction(sigs[k], &sa, &old[k]);
    if (sigs[k] == SIGQUIT && old[k].sa_handler == SIG_IGN) sigaction(SIGQUIT, &old[k], nullptr);  // stays ignored
  }
  g_tty_fd = fd;
  tcsetattr(fd, TCSAFLUSH, &quiet);
  std::string first, second;
  bool got = ask_line(fd, "Password: ", first) && ask_line(fd, "Repeat password: ", second);
  tcsetattr(fd, TCSAFLUSH, &g_saved_tty);
  g_tty_fd = -1;
  for (int k = 0; k < 5; ++k) sigaction(sigs[k], &old[k], nullptr);
  close(fd);
  if (!got) {
    error("no password was given");
    return false;
  }
  if (first != second) {
    error("the two passwords differ");
    return false;
  }
  password = first;
  return true;
}

bool check_password(const std::string& password, const std::string& where) {
  if (password.empty()) {
    error("the password " + where + "is empty");
    return false;
  }
  if (password.find('\0') != std::string::npos) {
    error("the password " + where + "holds a zero byte");
    return false;
  }
  // The module asks for at most this much on the terminal.
  if (password.size() > kiv::kMaxPassword) {
    error("the password " + where + "is longer than " + std::to_string(kiv::kMaxPassword) + " characters");
    return false;
  }
  return true;
}

// The carried module for a target name, or -1.
int carried_module(const std::string& target) {
  for (unsigned i = 0; i < kivpack_module_count; ++i) {
    if (target == kivpack_module_names[i]) return static_cast<int>(i);
  }
  return -1;
}

void list_targets() {
  for (unsigned i = 0; i < kivpack_module_count; ++i) {
    printf("%s%s\n", kivpack_module_names[i], i == 0 ? " (default)" : "");
  }
}

// A Windows file's version resource and icon: the options' texts, and
// OUTPUT's name where they give none.
bool set_resources(const Config& config, const std::string& name, std::vector<uint8_t>& module) {
  VersionStrings v = config.version;
  const size_t slash = config.output.rfind('/');
  v.file_name = slash == std::string::npos ? config.output : config.output.substr(slash + 1);
  std::string stem = v.file_name;
  if (stem.size() > 4 && strcasecmp(stem.c_str() + stem.size() - 4, ".exe") == 0) stem.resize(stem.size() - 4);
  v.internal_name = stem;
  if (v.product_name.empty()) v.product_name = stem;
  if (v.description.empty()) v.description = v.product_name;
  std::string icon_text, problem;
  std::vector<uint8_t> icon;
  if (!config.icon_file.empty()) {
    if (!read_file(config.icon_file, kMaxIconFile + 1, icon_text, problem)) {
      error(problem);
      return false;
    }
    if (icon_text.size() > kMaxIconFile) {
      error("the icon '" + config.icon_file + "' is larger than " + std::to_string(kMaxIconFile >> 20) + " MiB");
      return false;
    }
    icon.assign(icon_text.begin(), icon_text.end());
    if (!check_icon(icon, problem)) {
      error("cannot use the icon '" + config.icon_file + "': " + problem);
      return false;
    }
  }
  if (rewrite_resources(module, v, config.icon_file.empty() ? nullptr : &icon, problem)) return true;
  if (config.resource_options) {
    error("cannot set the version information or icon of " + name + ": " + problem);
    return false;
  }
  warning(config, name + " keeps its own version information: " + problem);
  return true;
}

bool load_module(const Config& config, std::vector<uint8_t>& module, bool& windows) {
  if (config.archive_only) return true;
  const std::string target = config.target.empty() ? kivpack_module_names[0] : config.target;
  std::string name = config.module_file.empty() ? "the built-in " + target + " module" : "'" + config.module_file + "'";
  if (config.module_file.empty()) {
    int i = carried_module(target);
    if (i < 0) {
      error("this kivpack carries no module for " + target +
            " (its compiler was not installed when kivpack was built)");
      return false;
    }
    module.assign(kivpack_module_starts[i], kivpack_module_ends[i]);
  } else {
    std::string bytes, problem;
    if (!read_file(config.module_file, kMaxModuleFile + 1, bytes, problem)) {
      error(problem);
      return false;
    }
    if (bytes.size() > kMaxModuleFile) {
      error(name + " is no vuvodo module: it is larger than " + std::to_string(kMaxModuleFile >> 20) + " MiB");
      return false;
    }
    module.assign(bytes.begin(), bytes.end());
  }
  windows = false;
  uint64_t end = module_image_end(module, &windows);
  if (end == 0) {
    error(name + " is not an executable module (neither an ELF nor a PE image)");
    return false;
  }
  // Any other program in front of the archive would make a file that runs
  // and unpacks nothing.
  if (!config.module_file.empty()) {
    if (module_machine(module).empty()) {
      error(name + " is no vuvodo module: it is a program for none of the targets " +
            "linux-x86_64, linux-aarch64, windows-x86_64");
      return false;
    }
    if (!has_module_banner(std::vector<uint8_t>(module.begin(), module.begin() + static_cast<long>(end)))) {
      error(name + " is no vuvodo module: it is a program, but not the vuvodo module (it lacks its banner)");
      return false;
    }
  }
  // Windows runs a program by its name's ending.
  const std::string& out = config.output;
  if (windows && (out.size() < 4 || strcasecmp(out.c_str() + out.size() - 4, ".exe") != 0)) {
    warning(config, "'" + out + "' is a Windows program but its name does not end in .exe");
  }
  if (end < module.size()) {
    warning(config,
            name + " carries " + std::to_string(module.size() - end) + " bytes behind its image; they are left out");
    module.resize(end);
  }
  if (windows && drop_signature(module)) {
    warning(config, name + " is signed; its signature cannot cover the archive and is left out (sign the file made)");
  }
  if (!windows) {
    if (config.resource_options) {
      error("--icon and the version options are for Windows files, and " + name + " is no Windows module");
      return false;
    }
    return true;
  }
  return set_resources(config, name, module);
}

// An unset or empty variable is not an error: source_date_epoch stays without a value, which
// differs from a value of 0.
bool read_source_date_epoch(Config& config) {
  const char* text = getenv("SOURCE_DATE_EPOCH");
  if (!text || !*text) return true;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  // strtoll would accept leading blanks and a sign, so the first character must itself be a digit;
  // " 5" and "+5" are refused. The test of *end catches text after the number, and errno one that
  // is too large.
  if (*end != 0 || errno != 0 || v < 0 || text[0] < '0' || text[0] > '9') {
    error(std::string("SOURCE_DATE_EPOCH must be a number of seconds, not '") + text + "'");
    return false;
  }
  config.source_date_epoch = v;
  return true;
}

int run(int argc, char** argv) {
  Parsed p;
  std::string problem;
  if (!parse_command_line(argc, argv, p, problem)) {
    error(problem + " (see kivpack --help)");
    return kExitUsage;
  }
  if (p.help) {
    fputs(kHelp, stdout);
    return fflush(stdout) == 0 ? kExitOk : kExitFailure;
  }
  if (p.version) {
    printf("kivpack %s\n", KIVPACK_VERSION);
    return fflush(stdout) == 0 ? kExitOk : kExitFailure;
  }
  if (p.config.target == "list") {
    list_targets();
    return fflush(stdout) == 0 ? kExitOk : kExitFailure;
  }
  Config& config = p.config;

  if (!read_source_date_epoch(config)) return kExitFailure;
  if (!p.comment_file.empty()) {
    std::string text;
    // One byte more than a comment holds tells a comment that is too long.
    if (!read_file(p.comment_file, kiv::kMaxComment + 1, text, problem)) {
      error(problem);
      return kExitFailure;
    }
    if (!set_archive_comment(config.comment, text, "the comment in '" + p.comment_file + "'", problem)) {
      error(problem);
      return kExitFailure;
    }
  }
  if (!p.password_file.empty()) {
    std::string text;
    // The longest password and its CR LF: a longer first line shows as one
    // longer than a password may be.
    if (!read_file(p.password_file, kiv::kMaxPassword + 2, text, problem)) {
      error(problem);
      return kExitFailure;
    }
    size_t nl = text.find('\n');
    if (nl != std::string::npos) text.resize(nl);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!check_password(text, "in '" + p.password_file + "' ")) return kExitFailure;
    config.password = text;
    config.garble = true;
  }
  struct stat st;
  // An existing OUTPUT is replaced by a new file: only a regular file (or a
  // link to one, which the new file replaces) may stand there; a device,
  // a pipe or a folder is never replaced.
  if (stat(config.output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error("cannot write '" + config.output +
          "': " + (S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file"));
    return kExitFailure;
  }
  std::vector<uint8_t> module;
  bool windows = false;
  if (!load_module(config, module, windows)) return kExitFailure;

  std::vector<Entry> entries;
  if (!collect_entries(config, entries)) return kExitFailure;
  if (entries.empty()) {
    error("nothing to pack: every PATH given is left out by --exclude or holds nothing; no OUTPUT written");
    return kExitFailure;
  }
  if (!prepare_installer(config, entries, windows)) return kExitFailure;

  if (p.ask_password) {
    if (!ask_password(config.password) || !check_password(config.password, "")) return kExitFailure;
    config.garble = true;
  }
  return write_output(config, module, entries);
}

}  // namespace

}  // namespace kivpack

int main(int argc, char** argv) {
  // A standard stream that was closed is opened on the null device first:
  // otherwise the output file could be given its number, and get the
  // listing or the warnings in its bytes.
  for (int fd; (fd = open("/dev/null", O_RDWR)) >= 0;) {
    if (fd > 2) {
      close(fd);
      break;
    }
  }
  // A file size limit must show as a failed write, which removes the
  // temporary output, rather than kill the process and leave it behind.
  signal(SIGXFSZ, SIG_IGN);
  return kivpack::run(argc, argv);
}
