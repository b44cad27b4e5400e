// Run control: the command line, the driver of one run, the pass over the
// archive and the console dialogue. The run's state is two records, set up
// once at start-up and read by every other subsystem.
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
  int error_count;
  int16_t files_done;
  int32_t progress_total;
};

extern Options options;
extern RunState run;

// The letters accepted after a switch character, in flag order.
extern const char switch_letters[];

// Driver.
int vuvodo_main(int argc, char** argv);
// Examines argv[1..argc-1] into options, target_dir and spec_args.
// switch_chars lists the characters that may begin a switch argument;
// when convert_slashes is set, '/' in a plain argument is read as '\\'.
void examine_arguments(int argc, char** argv, const char* switch_chars, bool convert_slashes);
void parse_switch_arg(const char* arg);
void derive_command();
void find_own_path(const char* argv0);
void print_banner();
void print_usage();
[[noreturn]] void break_handler();
void exit_cleanup();

// Console dialogue and formatting. All output of the module goes through
// con_printf, which also gives a pending break its chance.
void con_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
int ask_yes_no();
int read_console_line(char* buffer, int capacity);
void print_comment(const char* text);
void show_progress(int32_t count);
uint16_t ratio_per_mille(int32_t part, int32_t whole);
void format_timestamp(char* buffer, uint32_t packed);
void upcase_in_place(char* text);

// Archive processing.
void process_archive(char command);
int verify_envelope(FILE* stream, uint32_t position, char* text);
