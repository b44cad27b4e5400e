// unkiv: lists, tests or extracts the KIV archive inside a file without
// running any of it.
//
// unkiv FILE [command line] is one run of the module's own code (the same
// driver, commands, switches, queries, messages and exit codes) with FILE in
// place of the module's own executable: the run's one parameter is the file
// that carries the archive (run.own_path), and named_file.cpp says how it
// is opened and where in it the archive lies. FILE is resolved as the module
// resolves itself, so the banner and "Processing archive:" read as they
// would if FILE were run.
//
// unkiv's own options stand first, and its own usage errors go to standard
// error with exit code 2; once FILE is named, every message is the
// module's, on standard output. --paths FILE prints only the stored paths,
// one per line through the terminal filter; there the module's messages
// for a file it cannot read go to standard error, so standard output holds
// nothing but paths.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/archive.h"
#include "common/crc32.h"
#include "common/shown_text.h"
#include "console/messages.h"
#include "platform/platform.h"
#include "run/run.h"

#ifndef UNKIV_VERSION
#define UNKIV_VERSION "unknown"
#endif

namespace {

const char kHelp[] =
    "Usage: unkiv FILE [-command] [-switch(s)] [directory/] [file(s)]\n"
    "       unkiv --paths FILE\n"
    "Reads the KIV archive inside FILE, a self-extracting file for any target or a\n"
    "bare archive from kivpack --archive-only, and does what the module inside it\n"
    "would do with the same command line, without running any of FILE.\n"
    "\n"
    "Commands (as the module's; see vuvodo(1)):\n"
    "  -l  list   -v  list verbosely   -t  test   -x  extract   -e  extract to names\n"
    "  (none: a summary of FILE: its target, entries and sizes, and for an\n"
    "  installer what it would run and its licence; nothing is written)\n"
    "Switches: -a -c -f -gPASSWORD -i -n -p -s -u -y, as the module's.\n"
    "\n"
    "Options of unkiv itself, before FILE:\n"
    "  --paths FILE   print the stored path of every entry, one per line\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "  --             the next argument is FILE, even if it begins with '-'\n"
    "\n"
    "Exit codes: 0 the run ended without an error, 1 anything else (as the\n"
    "module's), 2 unkiv's own command line was wrong.\n";

// An argument as it may be shown, in a copy the caller frees: a terminal
// acts on the control characters in what it is given, and an argument can
// hold any. (The console's shown() keeps room for a stored path only; an
// argument may be longer.)
char* filtered(const char* text) {
  char* out = static_cast<char*>(malloc(strlen(text) + 1));
  if (out != nullptr) shown_text(text, out);
  return out;
}

int usage_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
int usage_error(const char* format, ...) {
  fputs("unkiv: ", stderr);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputs(" (see unkiv --help)\n", stderr);
  return 2;
}

// Puts FILE into the run as the module puts its own image: the full path,
// symbolic links resolved. One whose path does not fit is refused.
bool name_file(const char* file) {
  char full[PATH_MAX];
  const char* path = realpath(file, full) != nullptr ? full : file;
  if (strlen(path) >= sizeof run.own_path) path = file;
  if (strlen(path) >= sizeof run.own_path) return false;
  strcpy(run.own_path, path);
  return true;
}

int print_and_exit(const char* text) {
  fputs(text, stdout);
  return fflush(stdout) == 0 ? 0 : 1;
}

int path_too_long(const char* file) {
  char* name = filtered(file);
  fprintf(stderr, "unkiv: the path of '%s' is too long\n", name ? name : "?");
  free(name);
  return 1;
}

int unknown_option(const char* arg) {
  char* option = filtered(arg);
  const char* o = option ? option : "?";
  const int code = usage_error("unknown option '%s': FILE comes first, as in: unkiv FILE %s", o, o);
  free(option);
  return code;
}

int list_paths() {
  fflush(stdout);
  FILE* out = fdopen(dup(STDOUT_FILENO), "w");
  if (out == nullptr) {
    perror("unkiv");
    return 1;
  }
  // From here the module's own messages (a file that is not an archive, a
  // damaged header) go to standard error.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  crc32_make_table();
  FILE* stream = open_archive_stream();
  find_archive(stream);
  if (read_header(1) == 0) fatal_error(MSG_BAD_ARCHIVE_HEADER);
  while (read_header(0) != 0) {
    fprintf(out, "%s\n", shown(entry.path));
    skip_entry_data();
  }
  fclose(stream);
  return fclose(out) == 0 ? 0 : 1;
}

// Whether the module's command line (args, FILE first) holds a command
// letter, read as the module reads its switches: '-' starts them, "--"
// ends them, and what follows g is a password.
bool has_command(int argc, char** args) {
  for (int i = 1; i < argc; i++) {
    const char* a = args[i];
    if (strcmp(a, "--") == 0) return false;
    if (a[0] != '-') continue;
    for (const char* p = a + 1; *p != '\0'; p++) {
      char c = *p;
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c == 'G') break;
      // A command, or a letter the module shows its help for.
      if (strchr(switch_letters, c) == nullptr || strchr("ELTVX", c) != nullptr) return true;
    }
  }
  return false;
}

// What the file is made for, from its own headers.
const char* target_of(FILE* f) {
  unsigned char h[64] = {};
  if (pread(fileno(f), h, sizeof h, 0) < 20) return "a bare KIV archive";
  if (memcmp(h,
             "\x7f"
             "ELF",
             4) == 0) {
    const unsigned machine = h[18] | h[19] << 8;
    return machine == 62 ? "linux-x86_64" : machine == 183 ? "linux-aarch64" : "an ELF machine of another kind";
  }
  if (h[0] == 'M' && h[1] == 'Z') {
    const uint32_t pe = h[60] | h[61] << 8 | h[62] << 16 | static_cast<uint32_t>(h[63]) << 24;
    unsigned char m[6] = {};
    if (pread(fileno(f), m, sizeof m, pe) == 6 && memcmp(m, "PE\0\0", 4) == 0 && (m[4] | m[5] << 8) == 0x8664) {
      return "windows-x86_64";
    }
    return "a Windows machine of another kind";
  }
  return "a bare KIV archive";
}

// An argument in single quotes, as a POSIX shell reads it back, through
// the terminal filter.
void show_argument(const char* arg) {
  char* text = filtered(arg);
  fputs(" '", stdout);
  for (const char* c = text != nullptr ? text : "?"; *c != '\0'; c++) {
    if (*c == '\'') fputs("'\\'", stdout);
    putchar(*c);
  }
  putchar('\'');
  free(text);
}

// unkiv FILE with no command: what FILE is and would do; nothing is
// written and nothing run.
int summary() {
  crc32_make_table();
  FILE* stream = open_archive_stream();
  printf("File              : %s\n", shown(run.own_path));
  find_archive(stream);
  const long archive_at = ftell(stream);
  if (read_header(1) == 0) fatal_error(MSG_BAD_ARCHIVE_HEADER);
  const char* target = target_of(stream);
  printf("Made for          : %s%s\n", target, archive_at == 0 ? "" : " (self-extracting)");
  char date[20];
  format_timestamp(date, entry.timestamp);
  printf("Archive date      : %s\n", date);
  if (entry.comment[0] != '\0') {
    fputs("Comment           :\n", stdout);
    fflush(stdout);
    print_comment(entry.comment);
    fflush(stdout);
    if (entry.comment[strlen(entry.comment) - 1] != '\n') fputs("\n", stdout);
  }
  unsigned long long files = 0, folders = 0, links = 0, original = 0, stored = 0;
  while (read_header(0) != 0) {
    if (entry.file_type == kiv::kTypeDirectory) {
      folders++;
    } else if (entry_is_link()) {
      links++;
    } else {
      files++;
    }
    original += entry.original_size;
    stored += entry.compressed_size;
    skip_entry_data();
  }
  printf("Entries           : %llu files, %llu folders, %llu links\n", files, folders, links);
  printf("Sizes             : %llu bytes, stored in %llu\n", original, stored);
  if (archive.installer == 2) {
    fputs("Installer         : damaged item: nothing would be extracted or run\n", stdout);
  } else if (archive.installer == 1) {
    const InstallSettings& s = archive.install;
    printf("Installer         : runs %s", shown(s.run_path));
    const char* arg = s.args;
    for (unsigned i = 0; i < s.arg_count; i++, arg = next_install_text(arg)) show_argument(arg);
    printf(" (and what follows -- when FILE is run)\n");
    if (s.folder_rule == kiv::kRunInTemp) {
      printf("Run folder        : a new private temporary folder, removed afterwards\n");
    } else if (s.folder_rule == kiv::kRunInCurrent) {
      printf("Run folder        : the current folder\n");
    } else {
      printf("Run folder        : %s, below the current folder\n", shown(s.folder_name));
    }
    if (s.licence[0] != '\0') {
      fputs("Licence           : to be accepted before anything is extracted:\n", stdout);
      fflush(stdout);
      print_comment(s.licence);
      fflush(stdout);
    } else {
      fputs("Licence           : none\n", stdout);
    }
  } else {
    fputs("Installer         : no; run without a command it asks, then extracts\n", stdout);
  }
  fputs("Nothing was written: unkiv FILE -x extracts, -l lists, -t tests.\n", stdout);
  fclose(stream);
  return fflush(stdout) == 0 && archive.installer != 2 ? 0 : 1;
}

int run_unkiv(int argc, char** argv) {
  if (argc < 2) return usage_error("no FILE given");
  const char* first = argv[1];
  if (strcmp(first, "-h") == 0 || strcmp(first, "--help") == 0) return print_and_exit(kHelp);
  if (strcmp(first, "-V") == 0 || strcmp(first, "--version") == 0) {
    return print_and_exit("unkiv " UNKIV_VERSION "\n");
  }
  if (strcmp(first, "--paths") == 0) {
    if (argc != 3) return usage_error("--paths takes one FILE and nothing else");
    if (!name_file(argv[2])) return path_too_long(argv[2]);
    return list_paths();
  }
  int file_at = 1;
  if (strcmp(first, "--") == 0) {
    if (argc < 3) return usage_error("no FILE given after --");
    file_at = 2;
  } else if (first[0] == '-' && first[1] != '\0') {
    return unknown_option(first);
  }
  if (!name_file(argv[file_at])) return path_too_long(argv[file_at]);
  if (!has_command(argc - file_at, argv + file_at)) return summary();
  // FILE stands where the module's own path stands, as argument 0.
  return run_archive(argc - file_at, argv + file_at);
}

}  // namespace

int main(int argc, char** argv) {
  // Its standard streams opened if closed, as the module's are; and output
  // that could not be written fails the run, as it does the module's.
  plat_start(&argc, &argv);
  return plat_finish(run_unkiv(argc, argv));
}
