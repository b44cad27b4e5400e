// The command line: switches into the options, the destination directory
// and the file specifications; the command derived from the letters; the
// banner and the help screen.
//
// The first argument that begins with one of the host's switch characters
// fixes the switch character for the rest of the run; an argument that
// begins with another one is a plain argument. A doubled switch character
// ends the switches. Only a plain argument that ends in a backslash or a
// colon and comes before every file specification names the destination.
//
// The destination has its '/' read as '\' (the driver asks for that on
// every host: POSIX names are made of '/', and Windows takes it as a
// separator too), so "out/" names it; the selection reads a specification's
// '/' so as well ("doc/*.txt" has a directory part), and keeps the
// specification as typed for the messages that name it.
//
// An empty argument (possible only through quoting) has no first or last
// character to test: it is always a file specification. It selects only an
// entry with an empty base name, so an empty shell variable in a script
// narrows the run instead of widening it to every entry.
#include <cstddef>
#include <cstring>

#include "common/text.h"
#include "platform/platform.h"
#include "run/run.h"

const char switch_letters[] = "ELTVXACFGINPQSUYZKJ";

namespace {

// The flag that each letter of switch_letters sets, in the same order. Kept
// as offsets into the record rather than pointers, which in a
// position-independent image would each need a relocation at start-up.
uint16_t* letter_flag(int index) {
  static const unsigned char offsets[] = {
      offsetof(Options, cmd_e),
      offsetof(Options, cmd_l),
      offsetof(Options, cmd_t),
      offsetof(Options, cmd_v),
      offsetof(Options, cmd_x),
      offsetof(Options, sw_ansi),
      offsetof(Options, sw_no_time_check),
      offsetof(Options, sw_freshen),
      offsetof(Options, sw_garble),
      offsetof(Options, sw_no_progress),
      offsetof(Options, sw_new_only),
      offsetof(Options, sw_match_path),
      offsetof(Options, sw_quiet),
      offsetof(Options, sw_skip_security),
      offsetof(Options, sw_update),
      offsetof(Options, sw_yes),
      offsetof(Options, sw_z),
      offsetof(Options, sw_keep),
      offsetof(Options, sw_jobs),
  };
  static_assert(sizeof offsets == 19, "one flag per switch letter");
  return reinterpret_cast<uint16_t*>(reinterpret_cast<char*>(&options) + offsets[index]);
}

// Whether c (not the terminator) is among the characters of text; strchr
// would be one more import for the module.
bool one_of(const char* text, char c) {
  while (*text != '\0' && *text != c) text++;
  return *text != '\0';
}

void add_plain_argument(char* arg, bool convert_slashes) {
  const size_t length = text_length(arg);
  const char last = length > 0 ? arg[length - 1] : '\0';
  if (run.spec_count == 0 && run.target_dir[0] == '\0' &&
      (last == '\\' || last == ':' || (convert_slashes && last == '/'))) {
    // What follows "--" may go to an installer's command as it was given:
    // the destination is changed in place, so it is a copy then (one longer
    // than any path the run makes names no usable destination anyway).
    static char rest_destination[kiv::kMaxPath + 1];
    if (install_run.rest != nullptr && length < sizeof rest_destination) {
      arg = static_cast<char*>(memcpy(rest_destination, arg, length + 1));
    }
    if (convert_slashes) {
      for (char* p = arg; *p; ++p)
        if (*p == '/') *p = '\\';
    }
    run.target_dir = arg;
    return;
  }
  if (run.spec_count >= static_cast<int16_t>(kiv::kMaxSpecs)) {
    // After "--" they may be an installer's arguments, which are not
    // limited: whether they are is known once the archive is read.
    if (install_run.rest == nullptr) fatal_error("Too many arguments");
    install_run.too_many = 1;
    return;
  }
  run.spec_args[run.spec_count++] = arg;
}

}  // namespace

void examine_arguments(int argc, char** argv, const char* switch_chars, bool convert_slashes) {
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    const char first = arg[0];
    if (!options.end_of_switches && first != '\0' &&
        (options.switch_char == 0 ? one_of(switch_chars, first) : first == options.switch_char)) {
      options.switch_char = first;
      parse_switch_arg(arg);
      if (options.end_of_switches) {
        install_run.rest = argv + i + 1;
        install_run.rest_count = argc - i - 1;
        install_run.plain_before = run.spec_count + (run.target_dir[0] != '\0');
      }
      continue;
    }
    add_plain_argument(arg, convert_slashes);
  }
  if (install_run.rest == nullptr) install_run.plain_before = run.spec_count + (run.target_dir[0] != '\0');
}

void parse_switch_arg(const char* arg) {
  if (arg[0] != '\0' && arg[1] == arg[0] && arg[2] == '\0') {
    options.end_of_switches = 1;
    return;
  }
  for (const char* p = arg + 1; *p; ++p) {
    char c = *p;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    int index = 0;
    while (switch_letters[index] != '\0' && switch_letters[index] != c) index++;
    if (switch_letters[index] == '\0') {
      print_banner();
      print_usage();
      plat_exit(1);
    }
    *letter_flag(index) = 1;
    if (c == 'G' && p[1] != '\0') {
      run.password = p + 1;
      return;
    }
    // j takes the digits after it: -j1 tests on this thread alone. (Where
    // testing on several cores is not built in, the count means nothing.)
    if (c == 'J') {
#if VUVODO_PARALLEL
      options.jobs = 0;
      while (p[1] >= '0' && p[1] <= '9') options.jobs = static_cast<uint16_t>(options.jobs * 10 + (*++p - '0'));
#else
      while (p[1] >= '0' && p[1] <= '9') ++p;
#endif
    }
  }
}

void derive_command() {
  Options& o = options;
  o.verbose = o.explicit_extract = o.with_paths = 0;
  if (o.cmd_l) {
    o.command = 'L';
  } else if (o.cmd_v) {
    o.command = 'L';
    o.verbose = 1;
  } else if (o.cmd_t) {
    o.command = 'T';
  } else if (o.cmd_e) {
    o.command = 'E';
    o.explicit_extract = 1;
  } else if (o.cmd_x) {
    o.command = 'E';
    o.explicit_extract = 1;
    o.with_paths = 1;
  } else {
    o.command = 'E';
    o.with_paths = 1;
  }
}

void print_banner() {
  con_printf("VUVODO 2.41b - KIV Archive Self-Extractor. %s -? for help.\n", shown(run.own_name));
  con_printf("Free software by the vuvodo developers.\n\n");
}

void print_usage() {
  static const char usage[] = "Usage: VUVODO [-command] [-switch(s)] [directory\\] [file(s)]\n";
  static const char help[] =
      "\n"
      "Commands:\n"
      "e: Extract files            v: Verbosely list contents\n"
      "l: List contents            x: eXtract files with pathname (default)\n"
      "t: Test contents\n"
      "\n"
      "Switches:\n"
      "a: show ANSI comments       n: only New files\n"
      "c: skip time stamp Check    p: match with Pathname\n"
      "f: Freshen existing files   s: Skip security check\n"
      "g: unGarble with password   u: Update files\n"
      "i: no progress Indicator    y: assume Yes on queries\n"
      "k: Keep installer's folder\n"
      "\n"
      "Look before extracting: -l lists, -t tests, neither writes.\n"
      "More where vuvodo is installed: man vuvodo\n";
  con_printf("%s%s", usage, help);
}
