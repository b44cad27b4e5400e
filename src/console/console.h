// The console and the run's records: the services every subsystem of the
// module may call to talk to the user (output, the fatal report, the
// Yes/No/Quit query, comments, progress, number and date renderings, the
// break), and the records the run is described by: its settings and its
// counters. All output of the
// module goes through con_printf, which also gives a pending break its
// chance.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/kiv.h"

// The command and switch flags. Every flag is 0 or 1.
struct Options {
  char command;  // 'E', 'L' or 'T', derived after parsing
  uint16_t verbose;
  uint16_t explicit_extract;
  uint16_t with_paths;
  uint16_t cmd_e, cmd_l, cmd_t, cmd_v, cmd_x;
  uint16_t sw_ansi;           // a
  uint16_t sw_no_time_check;  // c
  uint16_t sw_freshen;        // f
  uint16_t sw_garble;         // g
  uint16_t sw_no_progress;    // i
  uint16_t sw_new_only;       // n
  uint16_t sw_match_path;     // p
  uint16_t sw_quiet;          // q
  uint16_t sw_skip_security;  // s
  uint16_t sw_update;         // u
  uint16_t sw_yes;            // y
  uint16_t sw_z;              // z
  uint16_t sw_keep;           // k: keep an installer's temporary run folder
  uint16_t end_of_switches;
  char switch_char;  // 0 until the first switch argument
};

struct RunState {
  char own_path[kiv::kMaxPath + 2];  // host form
  const char* own_name;              // view into own_path
  char* spec_args[kiv::kMaxSpecs];   // file-specification arguments, in order
  int16_t spec_count;
  char* target_dir;      // destination argument (DOS form) or an empty text
  const char* password;  // text after g, or an empty text
};

// What the run counts as it goes.
struct RunCounters {
  int error_count;         // entries spoiled ("Can't open", "Data error!")
  uint32_t files_done;     // entries listed, tested or extracted (an archive
                           // may hold more than 16 bits count)
  int32_t progress_total;  // the size the percentage display measures against
};

// The run's settings, options and run, are filled by the driver at
// start-up (the command line, the own path) and only read afterwards; the
// counters are the one record the run changes as it goes.
extern Options options;
extern RunState run;
extern RunCounters counters;

// Output and dialogue.
void con_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
int ask_yes_no();
int read_console_line(char* buffer, int capacity);
// Asks on the terminal, without echo, for the password of garbled entries;
// a non-empty answer is the run's password from here on, as the g switch
// would have given it. False when nothing was typed (or the input ended).
bool ask_password();
void print_comment(const char* text);
// A name (a stored path, a destination, the module's own path) as it may be
// shown: control characters made '?', whatever the a switch says. The text
// lives in one of two buffers used in turn, so a format may show two names;
// the name must be at most kMaxPath + 1 characters.
const char* shown(const char* name);
void show_progress(int32_t count);
uint16_t ratio_per_mille(int32_t part, int32_t whole);
void format_timestamp(char* buffer, uint32_t packed);
void upcase_in_place(char* text);

// Ends the run on a break: ignores further breaks, says so and exits with 1.
[[noreturn]] void break_handler();
