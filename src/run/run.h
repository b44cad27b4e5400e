// Run control, the module's front end: the command line, the driver of one
// run and the pass over the archive. The run's records (options, run,
// counters) are session/session.h's, the console it talks through
// console/console.h's.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/kiv.h"
#include "console/console.h"
#include "session/session.h"

// The letters accepted after a switch character, in flag order.
extern const char switch_letters[];

// Driver. vuvodo_main is the module's: it finds its own executable and
// runs on that. run_archive is one run of the command line argv[1..] over
// the file named in run.own_path, whoever set it.
int vuvodo_main(int argc, char** argv);
int run_archive(int argc, char** argv);
// Examines argv[1..argc-1] into options, target_dir and spec_args.
// switch_chars lists the characters that may begin a switch argument;
// when convert_slashes is set, '/' in a plain argument is read as '\\'.
void examine_arguments(int argc, char** argv, const char* switch_chars, bool convert_slashes);
void parse_switch_arg(const char* arg);
void derive_command();
void find_own_path(const char* argv0);
void print_banner();
void print_usage();
void exit_cleanup();

// Installers (install.cpp). A file whose main header carries an installer
// item, run without a command letter, extracts everything into its run
// folder and runs the item's command there. The record holds what the
// command line gave for it and what the run made.
struct InstallRun {
  char** rest;  // the arguments after "--", as given (never changed)
  int rest_count;
  int16_t plain_before;                   // plain arguments (destination, specifications) before "--"
  uint8_t too_many;                       // more than 64 plain arguments after "--"
  uint8_t active;                         // this run installs
  uint8_t made_temp;                      // a temporary run folder was made (and is entered)
  char folder_shown[kiv::kMaxPath + 40];  // its path, as shown (at most kMaxPath)
  const void* kept;                       // what installing replaced (see start_installer)
};
extern InstallRun install_run;

// After the frame of a run over a file with an installer item: -l and -v
// show what it would run, a damaged item is reported (and counted, unless
// installing refuses it outright), and without a command letter the
// installer's dialogue runs and the working folder becomes the run folder.
// The walk to the run folder is the extraction's own, through x.
struct Extraction;
void start_installer(char command, Extraction& x);
// The command run once everything is extracted without an error; its exit
// code.
int run_installed_command();
// The exit clean-up's part: the temporary run folder removed (or kept).
void end_installer();

// Archive processing, and the exit clean-up's part of it: the output file
// of an extraction cut short is closed and deleted.
void process_archive(char command);
// Opens run.own_path as the archive's stream, with its fixed buffer, or
// ends the run saying it cannot.
FILE* open_archive_stream();
void abandon_extraction();
// Where the archive comes from: each front end links one pair. The
// module's (own_image.cpp) opens its own executable and scans behind its
// image; unkiv's opens any file without waiting and reads any image format.
// open_archive_file gives nullptr when the file cannot be opened;
// find_archive leaves the stream on the main header or ends the run.
FILE* open_archive_file(const char* path);
void find_archive(FILE* stream);
