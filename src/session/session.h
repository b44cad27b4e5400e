// The run's records: its settings, the switches of the command line
// (Options) and what the run works on (RunState), and its counters. The
// driver fills the settings once at start-up and nothing changes them
// afterwards; the counters count as the run goes. They sit below every
// room that reads them, the console included.
#pragma once

#include <cstdint>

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
  uint16_t sw_jobs;           // j
  uint16_t jobs;              // the number after j: workers at most (0: one per processor)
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
  int64_t progress_total;  // the size the percentage display measures against
};

// The run's settings, options and run, are filled by the driver at
// start-up (the command line, the own path) and only read afterwards; the
// counters are the one record the run changes as it goes.
extern Options options;
extern RunState run;
extern RunCounters counters;
